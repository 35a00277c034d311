// The orvo trace page: the trace list, and one trace as a call tree with its frames' values and panels.
// Every recorded text reaches the page through textContent, after show() has made its control
// characters visible; no recorded text is ever parsed as HTML.
"use strict";

(function () {
  // C0 controls but tab and newline, DEL, C1 controls, and the marks that reorder text on screen.
  const CONTROLS = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

  function show(value) {
    const text = typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
    return text.replace(CONTROLS, function (c) {
      const code = c.charCodeAt(0);
      if (code < 0x20) return String.fromCharCode(0x2400 + code);  // the Control Pictures block: ␀ … ␟
      if (code === 0x7f) return "\u2421";
      return "\\u" + code.toString(16).padStart(4, "0");
    });
  }

  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    for (const key in attrs || {}) {
      if (key === "text") node.textContent = show(attrs.text);
      else if (key === "cls") node.className = attrs.cls;
      else if (key === "style") Object.assign(node.style, attrs.style);  // not the attribute: the page's CSP forbids it
      else if (key.startsWith("on")) node.addEventListener(key.slice(2), attrs[key]);
      else node.setAttribute(key, attrs[key]);
    }
    for (const child of children || []) if (child) node.appendChild(child);
    return node;
  }

  function json(value) {
    // On one line when it is short, else indented.
    if (value === undefined) return "";
    const line = JSON.stringify(value);
    return line.length <= 80 ? line : JSON.stringify(value, null, 2);
  }

  // Where the data comes from: the server's endpoints, or the data embedded in an exported file.
  function remoteSource() {
    function get(path, params) {
      const query = new URLSearchParams(params || {}).toString();
      return fetch(path + (query ? "?" + query : ""), { credentials: "same-origin" }).then(function (response) {
        return response.json().then(function (body) {
          if (!response.ok) throw new Error(body.error || response.statusText);
          return body;
        });
      });
    }
    const base = function (id) { return "/api/trace/" + encodeURIComponent(id); };
    return {
      exported: false,
      traces: function (filters) { return get("/api/traces", filters); },
      summary: function (id) { return get(base(id)); },
      children: function (id, node, offset) { return get(base(id) + "/children", { node: node, offset: offset }); },
      detail: function (id, node) { return get(base(id) + "/node/" + node); },
      panels: function (id) { return get(base(id) + "/panels"); },
      search: function (id, q) { return get(base(id) + "/search", { q: q }); },
    };
  }

  function embeddedSource(data) {
    const byId = new Map();
    for (const node of data.nodes) byId.set(node.id, node);
    const kids = function (node) { return node === -1 ? data.roots : (byId.get(node) || {}).kids || []; };
    const page = 200;
    const done = function (value) { return Promise.resolve(value); };
    return {
      exported: true,
      summary: function () { return done(data.summary); },
      children: function (id, node, offset) {
        const ids = kids(node);
        return done({ node: node, offset: offset, total: ids.length, nodes: ids.slice(offset, offset + page).map(function (i) { return byId.get(i); }) });
      },
      detail: function (id, node) {
        return byId.has(node) ? done(byId.get(node)) : Promise.reject(new Error("node " + node + " is not in this file"));
      },
      panels: function () { return done(data.panels); },
      search: function (id, q) {
        // The text the server matches: a frame's name and path, a library call's description, a query's SQL.
        const needle = q.toLowerCase();
        const matches = [];
        let total = 0;
        for (const node of data.nodes) {
          const sql = node.key === "sql" && node.fields && typeof node.fields.sql === "string" ? " " + node.fields.sql : "";
          const text = node.kind === "frame" ? node.name.replace(/^(import|class) /, "") + " " + (node.path || "") : node.name + sql;
          if (needle && text.toLowerCase().includes(needle)) {
            total += 1;
            if (matches.length < 200) matches.push({ id: node.id, name: node.name, ancestors: node.ancestors });
          }
        }
        return done({ query: q, total: total, matches: matches });
      },
    };
  }

  const embedded = document.getElementById("orvo-data");
  const source = embedded ? embeddedSource(JSON.parse(embedded.textContent)) : remoteSource();
  let app, crumb;

  function fail(error) {
    return el("div", { cls: "error", text: error && error.message ? error.message : String(error) });
  }

  function start() {
    app = document.getElementById("app");
    crumb = document.getElementById("crumb");
    const params = new URLSearchParams(location.search);
    if (source.exported) {
      document.getElementById("home").removeAttribute("href");
      tracePage(null);
    } else if (location.pathname.replace(/\/+$/, "") === "/trace" && params.get("id")) {
      tracePage(params.get("id"));
    } else {
      listPage(params);
    }
  }

  // The list of stored traces, with its filters and sort in the address so that a filtered list can be kept.
  const COLUMNS = [
    // [sort key, heading, cell]
    ["what", "What", function (t) {
      return el("td", { cls: "what" }, [
        el("a", { href: "/trace?id=" + encodeURIComponent(t.trace_id), cls: "trace-link", title: t.trace_id, text: t.what }),
        t.problem ? el("div", { cls: "error", text: t.problem }) : null,
      ]);
    }],
    ["status", "Status", function (t) {
      const text = t.status !== null && t.status !== undefined ? String(t.status) : t.outcome || "";
      return el("td", { cls: "status" + (t.failed ? " failed" : ""), text: text });
    }],
    ["started", "Started", function (t) { return el("td", { cls: "started", text: t.started }); }],
    ["duration", "Duration", function (t) { return el("td", { cls: "num duration", text: t.took || "" }); }],
    ["sql", "SQL", function (t) { return el("td", { cls: "num sql", text: t.sql_count === null ? "?" : t.sql_count }); }],
    ["sql_time", "SQL time", function (t) { return el("td", { cls: "num sql-time", text: t.sql_took || "" }); }],
    ["flag", "Repeats", function (t) {
      return el("td", { cls: "flag" }, [
        t.n_plus_one ? el("span", { cls: "badge similar", title: "query shapes one function sent more than once", text: "N+1 \u00d7" + t.n_plus_one }) : null,
        t.sql_duplicates ? el("span", { cls: "badge dup", title: "queries with the text and parameters of an earlier one", text: "dup \u00d7" + t.sql_duplicates }) : null,
      ]);
    }],
    ["commit", "Commit", function (t) { return el("td", { cls: "commit", text: t.commit ? t.commit.slice(0, 10) : "" }); }],
    ["records", "Records", function (t) { return el("td", { cls: "num", text: t.records }); }],
  ];

  function listPage(params) {
    const keys = ["q", "since", "slower", "commit", "failed", "n_plus_one", "sort", "order"];
    const filters = { limit: params.get("limit") || "100" };
    for (const key of keys) filters[key] = params.get(key) || "";
    const box = function (name, text) {
      const input = el("input", { type: "checkbox", name: name, value: "1", id: "filter-" + name });
      input.checked = filters[name] === "1";
      return el("label", {}, [input, el("span", { text: " " + text })]);
    };
    const form = el("form", { cls: "filters", method: "get", action: "/" }, [
      el("input", { name: "q", placeholder: "trace id, test, path or command", value: filters.q, "aria-label": "text" }),
      el("input", { name: "since", placeholder: "since: 2h, 7d, 2024-05-01", value: filters.since, "aria-label": "since" }),
      el("input", { name: "slower", type: "number", min: "0", placeholder: "slower than ms", value: filters.slower, style: { width: "9em" }, "aria-label": "slower than ms" }),
      el("input", { name: "commit", placeholder: "commit", value: filters.commit, style: { width: "8em" }, "aria-label": "commit" }),
      box("failed", "failed"), box("n_plus_one", "has an N+1"),
      el("input", { name: "limit", type: "number", min: "1", value: filters.limit, style: { width: "6em" }, "aria-label": "limit" }),
      filters.sort ? el("input", { type: "hidden", name: "sort", value: filters.sort }) : null,
      filters.order ? el("input", { type: "hidden", name: "order", value: filters.order }) : null,
      el("button", { type: "submit", text: "Filter" }),
    ]);
    app.replaceChildren(form, el("p", { cls: "muted", id: "list-loading", text: "Loading\u2026" }));
    const sort = filters.sort || "started";
    const descending = filters.order !== "asc";
    source.traces(filters).then(function (list) {
      document.getElementById("list-loading").remove();
      crumb.textContent = show(list.db);
      if (!list.traces.length) {
        app.appendChild(el("p", { cls: "notice", text: "No trace matches." }));
        return;
      }
      const heads = COLUMNS.map(function (c) {
        const next = new URLSearchParams(location.search);
        next.set("sort", c[0]);
        next.set("order", c[0] === sort && descending ? "asc" : "desc");
        const mark = c[0] === sort ? (descending ? " \u25be" : " \u25b4") : "";
        return el("th", { "data-sort": c[0] }, [el("a", { href: "/?" + next.toString(), text: c[1] + mark })]);
      });
      const rows = list.traces.map(function (t) {
        return el("tr", { cls: t.parent ? "linked" : "", "data-trace": t.trace_id }, COLUMNS.map(function (c) { return c[2](t); }));
      });
      app.appendChild(el("table", { cls: "list", id: "traces" }, [el("thead", {}, [el("tr", {}, heads)]), el("tbody", {}, rows)]));
      if (list.total > list.shown) app.appendChild(el("p", { cls: "notice", text: list.shown + " of " + list.total + " traces shown: raise the limit to see more." }));
    }).catch(function (error) {
      const loading = document.getElementById("list-loading");
      if (loading) loading.remove();
      app.appendChild(fail(error));
    });
  }

  // One trace: the call tree on the left, the selected node and the panels on the right.
  function tracePage(id) {
    const tree = el("div", { cls: "tree", id: "tree" });
    const input = el("input", { id: "search", type: "search", placeholder: "search frames, paths, SQL", "aria-label": "search" });
    const found = el("div", { cls: "meta", id: "found" });
    const head = el("pre", { cls: "summary", id: "summary" });
    const right = el("div", { cls: "pane right", id: "side" });
    const notes = el("div");
    const left = el("div", { cls: "pane left" }, [head, notes, el("form", { cls: "search", onsubmit: function (e) { e.preventDefault(); search(); } }, [input, el("button", { type: "submit", text: "Search" })]), found, tree]);
    app.replaceChildren(el("div", { cls: "panes" }, [left, right]));
    const state = { id: id, selected: null, panels: null, tab: "node", rows: new Map(), matches: new Set() };

    source.summary(id).then(function (summary) {
      state.id = summary.trace_id;
      crumb.textContent = show(summary.trace_id + "  " + summary.command);
      document.title = show("orvo " + summary.trace_id);
      head.textContent = show(summary.header.join("\n") + (summary.took ? "\n  " + summary.nodes + " nodes, " + summary.took : ""));
      if (summary.dropped) {
        notes.appendChild(el("p", { cls: "notice", id: "dropped", text: summary.dropped + " records dropped: the trace reached its size cap, and what came after is not in it." }));
      }
      if (summary.left_out) {
        notes.appendChild(el("p", { cls: "notice", id: "capped", text: "This trace is large: the file holds its first " + summary.embedded + " of " + summary.nodes + " nodes; " + summary.left_out + " are left out. Open it with orvo serve to see all of them." }));
      }
      return loadChildren(-1, tree, 0);
    }).then(function () {
      return source.panels(state.id);
    }).then(function (panels) {
      state.panels = panels;
      renderSide();
    }).catch(function (error) { left.appendChild(fail(error)); });

    function loadChildren(node, box, offset) {
      return source.children(state.id, node, offset).then(function (page) {
        const more = box.querySelector(":scope > .more");
        if (more) more.remove();
        for (const item of page.nodes) box.appendChild(row(item));
        const shown = page.offset + page.nodes.length;
        if (shown < page.total) {
          const rest = page.total - shown;
          box.appendChild(el("button", { cls: "more", text: "show more (" + rest + " left)", onclick: function () { loadChildren(node, box, shown); } }));
        }
        if (source.exported && node !== -1) {
          const missing = (state.rows.get(node).item.children || 0) - page.total;
          if (missing > 0) box.appendChild(el("div", { cls: "meta", text: "(" + missing + " more not in this file)" }));
        }
        return page;
      });
    }

    function row(item) {
      const kids = el("div", { cls: "kids", hidden: "" });
      const toggle = el("span", { cls: "toggle", text: item.children ? "\u25b8" : "" });
      const label = el("span", { cls: "label" }, [
        el("span", { cls: "name", text: item.name }),
        item.args !== undefined ? el("span", { cls: "args", text: "(" + item.args + ")" }) : null,
        item.path ? el("span", { cls: "path", text: item.path }) : null,
        item.resumptions ? el("span", { cls: "resumed", text: "(resumed " + item.resumptions + (item.resumptions === 1 ? " time)" : " times)") }) : null,
        item.outcome ? el("span", { cls: "ret" + (item.how === "exception" ? " raised" : ""), text: item.outcome }) : null,
        item.error ? el("span", { cls: "ret", text: "[processor error: " + item.error + "]" }) : null,
        !item.closed && item.kind !== "event" && item.kind !== "frame" ? el("span", { cls: "ret", text: "(no end)" }) : null,
        !item.closed && item.kind === "frame" ? el("span", { cls: "ret", text: "(no return)" }) : null,
      ]);
      const bar = el("div", { cls: "bar", title: share(item) }, [
        el("i", { style: { left: pct(item.offset), width: pct(item.of_parent === null ? 0 : Math.max(item.of_parent, 0.005)) } }),
      ]);
      const node = el("div", { cls: "node kind-" + item.kind, "data-id": item.id }, [
        el("div", { cls: "row" }, [toggle, label, el("span", { cls: "took", text: item.took || "" }), bar]),
        kids,
      ]);
      const entry = { item: item, node: node, kids: kids, toggle: toggle, loaded: null };
      state.rows.set(item.id, entry);
      if (state.matches.has(item.id)) node.classList.add("match");
      toggle.addEventListener("click", function () { if (item.children) setOpen(entry, kids.hidden); });
      label.addEventListener("click", function () { select(item.id); });
      label.addEventListener("dblclick", function () { if (item.children) setOpen(entry, kids.hidden); });
      return node;
    }

    function pct(fraction) { return fraction === null || fraction === undefined ? "0%" : (fraction * 100).toFixed(2) + "%"; }

    function share(item) {
      if (item.of_parent === null || item.of_parent === undefined) return "no duration";
      return (item.of_parent * 100).toFixed(1) + "% of its parent, " + ((item.of_trace || 0) * 100).toFixed(1) + "% of the trace";
    }

    function setOpen(entry, open) {
      entry.kids.hidden = !open;
      entry.toggle.textContent = open ? "\u25be" : "\u25b8";
      if (open && !entry.loaded) entry.loaded = loadChildren(entry.item.id, entry.kids, 0);
      return entry.loaded || Promise.resolve();
    }

    // Opens every node above `id`, fetching further pages of children until the next one shows.
    function reveal(ancestors, id) {
      let chain = Promise.resolve();
      const path = ancestors.concat([id]);
      path.forEach(function (step, i) {
        chain = chain.then(function () {
          if (i > 0) {
            const parent = state.rows.get(path[i - 1]);
            if (!parent) throw new Error("node " + path[i - 1] + " is not shown");
            return setOpen(parent, true).then(function () { return until(parent.item.id, parent.kids, step); });
          }
          return until(-1, tree, step);
        });
      });
      return chain.then(function () { select(id); state.rows.get(id).node.scrollIntoView({ block: "center" }); });
    }

    function until(parent, box, id) {
      if (state.rows.has(id)) return Promise.resolve();
      const more = box.querySelector(":scope > .more");
      if (!more) return Promise.reject(new Error("node " + id + " is not in this view"));
      const offset = box.querySelectorAll(":scope > .node").length;
      more.remove();
      return loadChildren(parent, box, offset).then(function () { return until(parent, box, id); });
    }

    function select(id) {
      if (state.selected !== null && state.rows.has(state.selected)) state.rows.get(state.selected).node.classList.remove("selected");
      state.selected = id;
      state.rows.get(id).node.classList.add("selected");
      state.tab = "node";
      renderSide();
    }

    function search() {
      const q = input.value;
      for (const entry of state.rows.values()) entry.node.classList.remove("match");
      state.matches = new Set();
      found.replaceChildren();
      if (!q) return;
      source.search(state.id, q).then(function (result) {
        state.matches = new Set(result.matches.map(function (m) { return m.id; }));
        for (const id of state.matches) if (state.rows.has(id)) state.rows.get(id).node.classList.add("match");
        const counted = result.total ? result.total + " found" + (result.total > result.matches.length ? ", the first " + result.matches.length + " listed" : "") : "nothing found";
        found.appendChild(el("div", { text: counted }));
        found.appendChild(el("div", { cls: "matches" }, result.matches.map(function (m) {
          return el("a", { href: "#", text: m.name, onclick: function (e) { e.preventDefault(); reveal(m.ancestors, m.id).catch(function (error) { found.replaceChildren(fail(error)); }); } });
        })));
        if (result.matches.length) return reveal(result.matches[0].ancestors, result.matches[0].id);
      }).catch(function (error) { found.replaceChildren(fail(error)); });
    }

    function renderSide() {
      const panels = state.panels || { sql: { count: 0 }, http: { count: 0 }, log: { count: 0 } };
      const tabs = [["node", "Selected"], ["sql", "SQL (" + panels.sql.count + ")"], ["http", "HTTP (" + panels.http.count + ")"], ["log", "Log (" + panels.log.count + ")"]];
      const body = el("div", { id: "side-body" });
      right.replaceChildren(el("div", { cls: "tabs" }, tabs.map(function (t) {
        return el("button", { type: "button", cls: t[0] === state.tab ? "on" : "", "data-tab": t[0], text: t[1], onclick: function () { state.tab = t[0]; renderSide(); } });
      })), body);
      if (state.tab === "node") renderNode(body);
      else if (state.panels) renderPanel(body, state.tab, state.panels[state.tab]);
    }

    function renderNode(body) {
      if (state.selected === null) {
        body.appendChild(el("p", { cls: "muted", text: "Click a node of the tree to see what was recorded of it." }));
        return;
      }
      source.detail(state.id, state.selected).then(function (d) {
        body.appendChild(el("div", { cls: "name", id: "detail-name", text: d.name }));
        if (d.path) body.appendChild(el("div", { cls: "meta", text: d.path }));
        if (d.took) body.appendChild(el("div", { cls: "meta", text: d.took + "  (" + share(d) + ")" }));
        if (d.kind === "frame") {
          if (d.frame_id) body.appendChild(el("div", { cls: "meta", id: "frame-id", title: "orvo show " + state.id + " --frame " + d.frame_id, text: "frame " + d.frame_id }));
          if (d.resumptions) body.appendChild(el("div", { cls: "meta", text: "resumed " + d.resumptions + (d.resumptions === 1 ? " time" : " times") }));
          const ended = !d.has_return ? null : d.how === "exception" ? "Raised" : d.how === "yield" || d.how === "await" ? "Suspended" : "Return value";
          body.appendChild(el("h3", { text: ended || "Return value" }));
          const text = !d.has_return ? "(no return recorded)" : d.how ? d.outcome : json(d.return_value);
          body.appendChild(el("pre", { cls: "value" + (d.how === "exception" ? " raised" : ""), id: "return-value", text: text }));
          const locals = d.locals_at_return !== null && d.locals_at_return !== undefined ? d.locals_at_return : d.locals_at_call;
          body.appendChild(el("h3", { text: d.locals_at_return !== null && d.locals_at_return !== undefined ? "Locals at return" : "Locals at call" }));
          body.appendChild(vars(locals, "locals"));
          if (d.locals_at_return !== null && d.locals_at_return !== undefined) {
            body.appendChild(el("h3", { text: "Arguments at call" }));
            body.appendChild(vars(d.locals_at_call, "locals-at-call"));
          }
        } else {
          body.appendChild(el("h3", { text: "Recorded" }));
          body.appendChild(vars(d.fields, "fields"));
        }
      }).catch(function (error) { body.appendChild(fail(error)); });
    }

    function vars(value, id) {
      if (value === null || typeof value !== "object" || Array.isArray(value)) return el("pre", { cls: "value", id: id, text: json(value) });
      const keys = Object.keys(value);
      if (!keys.length) return el("p", { cls: "muted", id: id, text: "(none)" });
      return el("table", { cls: "vars", id: id }, keys.map(function (k) {
        return el("tr", {}, [el("td", { cls: "key", text: k }), el("td", {}, [el("pre", { text: json(value[k]) })])]);
      }));
    }

    function renderPanel(body, tab, panel) {
      const list = tab === "sql" ? panel.queries : tab === "http" ? panel.requests : panel.records;
      if (tab === "sql") {
        body.appendChild(el("p", { cls: "meta", id: "sql-summary", text: panel.count + " queries" + (panel.took ? ", " + panel.took + " in all" : "") + ", " + panel.duplicates + " duplicated, " + panel.similar + " similar" }));
      }
      if (!panel.count) body.appendChild(el("p", { cls: "muted", text: "None recorded." }));
      for (const entry of list) body.appendChild(panelItem(tab, entry));
      if (panel.count > list.length) body.appendChild(el("p", { cls: "notice", text: "The first " + list.length + " of " + panel.count + " are listed." }));
    }

    function panelItem(tab, e) {
      let parts;
      if (tab === "sql") {
        parts = [
          e.duplicates > 1 ? el("span", { cls: "badge dup", title: "the same SQL and parameters", text: "duplicate \u00d7" + e.duplicates }) : null,
          e.similar > 1 ? el("span", { cls: "badge similar", title: "the same SQL shape from one function (N+1)", text: "similar \u00d7" + e.similar }) : null,
          el("span", { cls: "meta", text: (e.took || "") + (e.site ? "  " + e.site : "") }),
          el("pre", { text: e.sql + (e.params !== null && e.params !== undefined ? "\n" + json(e.params) : "") }),
        ];
      } else if (tab === "http") {
        parts = [el("span", { cls: "meta", text: (e.took || "") + "  " + (e.status === null ? "no status" : e.status) }), el("pre", { text: e.method + " " + e.url })];
      } else {
        parts = [
          el("span", { cls: "meta lvl-" + e.level, text: e.level + " " + e.logger + (e.location ? "  " + e.location : "") }),
          el("pre", { text: e.message === null || typeof e.message === "string" ? e.message : json(e.message) }),
          e.exception ? el("pre", { cls: "meta", text: e.exception }) : null,
        ];
      }
      return el("div", { cls: "item", onclick: function () { reveal(e.ancestors, e.id).catch(function (error) { found.replaceChildren(fail(error)); }); } }, parts);
    }
  }

  document.addEventListener("DOMContentLoaded", start);
})();
