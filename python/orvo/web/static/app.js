// The orvo trace page: the trace list, and one trace as a call tree with its frames' values and panels.
// Every recorded text reaches the page through textContent, after show() has made its control
// characters visible; no recorded text is ever parsed as HTML.
"use strict";

(function () {
  // C0 controls but tab and newline, DEL, C1 controls, the marks that reorder text on screen and the
  // line separators: the server writes the set in from orvo.controls, which escapes the same for the terminal.
  const CONTROLS = /[@ORVO_CONTROLS@]/g;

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
      history: function (id) { return get("/api/history", { id: id }); },
      summary: function (id) { return get(base(id)); },
      children: function (id, node, offset) { return get(base(id) + "/children", { node: node, offset: offset }); },
      detail: function (id, node) { return get(base(id) + "/node/" + node); },
      panels: function (id) { return get(base(id) + "/panels"); },
      profile: function (id) { return get(base(id) + "/profile"); },
      flame: function (id) { return get(base(id) + "/flame"); },
      search: function (id, q) { return get(base(id) + "/search", { q: q }); },
    };
  }

  function embeddedSource(data) {
    const byId = new Map();
    for (const node of data.nodes) {
      node.kids = data.kids[node.id];
      byId.set(node.id, node);
    }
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
      profile: function () { return done(data.profile); },
      flame: function () { return done(data.flame); },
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
    } else if (location.pathname.replace(/\/+$/, "") === "/history" && params.get("id")) {
      historyPage(params.get("id"));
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
        el("a", { href: "/history?id=" + encodeURIComponent(t.trace_id), cls: "history-link", title: "its runs over time", text: "history" }),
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
    const results = el("div", { id: "results" }, [el("p", { cls: "muted", id: "list-loading", text: "Loading\u2026" })]);
    app.replaceChildren(form, results);
    const sort = filters.sort || "started";
    const descending = filters.order !== "asc";
    load();

    function load() {
      source.traces(filters).then(function (list) {
        results.replaceChildren();
        crumb.textContent = show(list.db);
        if (list.pending) {
          // Traces still being read for their SQL and commit: the list is asked again until they are.
          results.appendChild(el("p", { cls: "notice", id: "list-pending", text: "Reading " + list.pending + (list.pending === 1 ? " trace" : " traces") + " for their SQL and commit\u2026" }));
          setTimeout(load, 1000);
        }
        if (!list.traces.length) {
          results.appendChild(el("p", { cls: "notice", text: "No trace matches." }));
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
        results.appendChild(el("table", { cls: "list", id: "traces" }, [el("thead", {}, [el("tr", {}, heads)]), el("tbody", {}, rows)]));
        if (list.total > list.shown) results.appendChild(el("p", { cls: "notice", text: list.shown + " of " + list.total + " traces shown: raise the limit to see more." }));
      }).catch(function (error) { results.replaceChildren(fail(error)); });
    }
  }

  // One test's, endpoint's or program's stored runs: a chart of their durations, a row each, two of them
  // a diff apart.
  function svg(tag, attrs, children) {
    const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
    for (const key in attrs) node.setAttribute(key, attrs[key]);
    for (const child of children || []) node.appendChild(child);
    return node;
  }

  function historyPage(id) {
    app.replaceChildren(el("p", { cls: "muted", id: "history-loading", text: "Loading\u2026" }));
    source.history(id).then(function (found) {
      crumb.textContent = show(found.what);
      document.title = show("orvo history " + found.what);
      const runs = found.runs;
      const width = 640, height = 140, pad = 12;
      const most = runs.reduce(function (m, r) { return Math.max(m, r.duration || 0); }, 0) || 1;
      const x = function (i) { return pad + (runs.length > 1 ? i * (width - 2 * pad) / (runs.length - 1) : (width - 2 * pad) / 2); };
      const y = function (r) { return height - pad - ((r.duration || 0) / most) * (height - 2 * pad); };
      const line = svg("polyline", { points: runs.map(function (r, i) { return x(i) + "," + y(r); }).join(" "), fill: "none", stroke: "#3f6f9f" });
      const dots = runs.map(function (r, i) {
        const title = svg("title");
        title.textContent = show(r.started + "  " + (r.took || "?") + "  " + (r.status !== null && r.status !== undefined ? r.status : r.outcome || "") + (r.commit ? "  " + r.commit.slice(0, 10) : ""));
        return svg("circle", { cx: x(i), cy: y(r), r: 4, "class": "run" + (r.failed ? " failed" : ""), "data-trace": r.trace_id }, [title]);
      });
      const chosen = [];
      const command = el("pre", { cls: "value", id: "diff-command", text: "Tick two runs to compare them." });
      const rows = runs.map(function (r) {
        const tick = el("input", { type: "checkbox", "aria-label": "compare", onchange: function () {
          const at = chosen.indexOf(r.trace_id);
          if (tick.checked && at < 0) chosen.push(r.trace_id);
          if (!tick.checked && at >= 0) chosen.splice(at, 1);
          command.textContent = chosen.length === 2 ? show("orvo diff " + chosen[0] + " " + chosen[1]) : "Tick two runs to compare them.";
        } });
        return el("tr", { "data-trace": r.trace_id }, [
          el("td", {}, [tick]),
          el("td", { cls: "started", text: r.started }),
          el("td", { cls: "status" + (r.failed ? " failed" : ""), text: r.status !== null && r.status !== undefined ? String(r.status) : r.outcome || "" }),
          el("td", { cls: "num duration", text: r.took || "" }),
          el("td", { cls: "num sql", text: r.sql_count === null ? "?" : r.sql_count }),
          el("td", { cls: "commit", text: r.commit ? r.commit.slice(0, 10) : "" }),
          el("td", {}, [el("a", { href: "/trace?id=" + encodeURIComponent(r.trace_id), text: r.trace_id })]),
        ]);
      });
      app.replaceChildren(
        el("h3", { cls: "history-title", text: found.what + ": " + runs.length + (runs.length === 1 ? " run" : " runs") }),
        el("div", { cls: "chart" }, [svg("svg", { id: "history-chart", width: width, height: height, viewBox: "0 0 " + width + " " + height }, [line].concat(dots))]),
        el("table", { cls: "list", id: "runs" }, [
          el("thead", {}, [el("tr", {}, ["", "Started", "Status", "Duration", "SQL", "Commit", "Trace"].map(function (h) { return el("th", { text: h }); }))]),
          el("tbody", {}, rows),
        ]),
        command);
    }).catch(function (error) { app.replaceChildren(fail(error)); });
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
    const state = { id: id, selected: null, panels: null, tab: "node", matches: new Set() };
    // The tree as the rows it shows, in order (a node, or a button for its parent's other children),
    // and what is known of each node; only the rows in view are in the document.
    let flat = [];
    let known = new Map();
    const ROW = 20;
    const spacer = el("div", { cls: "spacer" });
    tree.appendChild(spacer);
    tree.addEventListener("scroll", function () { draw(); });
    window.orvoRows = function () { return flat.length; };

    const loading = el("p", { cls: "notice", id: "loading", text: "Loading the trace\u2026" });
    notes.appendChild(loading);

    function describe(summary) {
      head.textContent = show(summary.header.join("\n") + (summary.took ? "\n  " + summary.nodes + " nodes, " + summary.took : ""));
      loading.hidden = !summary.loading;
      if (summary.loading) {
        const of = summary.expected ? " of " + summary.expected : "";
        loading.textContent = show("Reading the trace: " + summary.read + of + " records so far; the tree grows as they come.");
      }
      if (summary.failed) notes.appendChild(fail(new Error(summary.failed)));
    }

    source.summary(id).then(function (summary) {
      state.id = summary.trace_id;
      crumb.textContent = show(summary.trace_id + "  " + summary.command);
      document.title = show("orvo " + summary.trace_id);
      describe(summary);
      if (summary.dropped) {
        notes.appendChild(el("p", { cls: "notice", id: "dropped", text: summary.dropped + " records dropped: the trace reached its size cap, and what came after is not in it." }));
      }
      if (summary.left_out) {
        notes.appendChild(el("p", { cls: "notice", id: "capped", text: "This trace is large: the file holds its first " + summary.embedded + " of " + summary.nodes + " nodes; " + summary.left_out + " are left out. Open it with orvo serve to see all of them." }));
      }
      if (summary.loading) watch();
      known.set(-1, { item: { id: -1, children: summary.roots }, open: true, from: 0, to: 0, total: null });
      return more(-1);
    }).then(function () {
      return source.panels(state.id);
    }).then(function (panels) {
      state.panels = panels;
      renderSide();
    }).catch(function (error) { left.appendChild(fail(error)); });

    // While the server reads a large trace: its progress, then the tree again, whole, with the same nodes open.
    function watch() {
      setTimeout(function () {
        source.summary(state.id).then(function (summary) {
          describe(summary);
          if (summary.loading) return watch();
          const open = [];
          for (const [nodeId, entry] of known) if (entry.open && nodeId !== -1) open.push(nodeId);
          const selected = state.selected;
          flat = [];
          shown = new Map();
          known = new Map([[-1, { item: { id: -1, children: summary.roots }, open: true, from: 0, to: 0, total: null }]]);
          return more(-1).then(function () {
            let chain = Promise.resolve();
            open.sort(function (a, b) { return a - b; }).forEach(function (nodeId) {
              chain = chain.then(function () { if (known.has(nodeId)) return setOpen(nodeId, true); });
            });
            return chain;
          }).then(function () {
            if (selected !== null && known.has(selected)) select(selected);
            return source.panels(state.id);
          }).then(function (panels) { state.panels = panels; renderSide(); });
        }).catch(function (error) { left.appendChild(fail(error)); });
      }, 400);
    }

    // Where node `id`'s row is in `flat` (-1 for the root, before them all), and where its rows below end.
    function place(nodeId) {
      if (nodeId === -1) return -1;
      for (let i = 0; i < flat.length; i++) if (flat[i].kind === "node" && flat[i].id === nodeId) return i;
      return null;
    }

    function below(at) {
      if (at === -1) return flat.length;
      const depth = flat[at].depth;
      let end = at + 1;
      while (end < flat.length && flat[end].depth > depth) end++;
      return end;
    }

    function depthOf(nodeId) { return nodeId === -1 ? -1 : flat[place(nodeId)].depth; }

    // The next page of a node's children, after those shown (or before them: `earlier`).
    function more(nodeId, earlier) {
      const entry = known.get(nodeId);
      const offset = earlier ? Math.max(entry.from - 200, 0) : entry.to;
      return source.children(state.id, nodeId, offset).then(function (page) {
        const at = place(nodeId);
        if (at === null) return page;  // closed meanwhile
        const depth = depthOf(nodeId) + 1;
        let rows = page.nodes;
        if (earlier) rows = rows.slice(0, entry.from - offset);
        const made = rows.map(function (item) {
          if (!known.has(item.id)) known.set(item.id, { item: item, open: false, from: 0, to: 0, total: item.children });
          return { kind: "node", id: item.id, depth: depth, parent: nodeId };
        });
        entry.total = page.total;
        // The node's rows below it: a button for the children before those shown, the children, one for
        // those after; the new page goes next to the button that asked for it.
        const start = at + 1;
        const end = below(at);
        let added;
        let from;
        if (earlier) {
          from = start;
          if (flat[start] && flat[start].kind === "earlier" && flat[start].depth === depth) flat.splice(start, 1);
          entry.from = offset;
          added = (entry.from > 0 ? [{ kind: "earlier", id: nodeId, depth: depth, count: entry.from }] : []).concat(made);
        } else {
          from = end;
          while (from > start && flat[from - 1].depth === depth && flat[from - 1].kind !== "node") from--;
          flat.splice(from, end - from);
          entry.to = offset + rows.length;
          added = made.slice();
          if (entry.to < entry.total) added.push({ kind: "more", id: nodeId, depth: depth, count: entry.total - entry.to });
          if (source.exported && nodeId !== -1) {
            const missing = (entry.item.children || 0) - page.total;
            if (missing > 0) added.push({ kind: "missing", id: nodeId, depth: depth, count: missing });
          }
        }
        flat.splice(from, 0, ...added);
        const first = flat[start];
        if (!earlier && entry.from > 0 && !(first && first.kind === "earlier" && first.depth === depth)) {
          flat.splice(start, 0, { kind: "earlier", id: nodeId, depth: depth, count: entry.from });  // opened on a later child
        }
        draw();
        return page;
      });
    }

    // Opens a node on its `n`th child, the first shown: its children before it are a button away.
    function jump(nodeId, n) {
      return setOpen(nodeId, true).then(function () {
        const entry = known.get(nodeId);
        const at = place(nodeId);
        const end = below(at);
        flat.splice(at + 1, end - at - 1);
        entry.from = entry.to = Math.max(0, Math.min(n, entry.total - 1));
        return more(nodeId);
      }).then(function () {
        const childAt = place(nodeId) + 1 + (known.get(nodeId).from > 0 ? 1 : 0);
        if (flat[childAt] && flat[childAt].kind === "node") {
          select(flat[childAt].id);
          scrollTo(childAt);
        }
      });
    }

    function setOpen(nodeId, open) {
      const entry = known.get(nodeId);
      if (!entry || !entry.item.children || entry.open === open) return entry && entry.loading || Promise.resolve();
      entry.open = open;
      const at = place(nodeId);
      if (!open) {
        flat.splice(at + 1, below(at) - at - 1);
        entry.from = entry.to = 0;
        entry.loading = null;
        draw();
        return Promise.resolve();
      }
      entry.loading = more(nodeId);
      draw();
      return entry.loading;
    }

    function draw() {
      spacer.style.height = flat.length * ROW + "px";
      const first = Math.max(0, Math.floor(tree.scrollTop / ROW) - 20);
      const last = Math.min(flat.length, Math.ceil((tree.scrollTop + (tree.clientHeight || 600)) / ROW) + 20);
      const rows = [];
      const drawn = new Map();
      for (let i = first; i < last; i++) {
        const r = flat[i];
        const key = r.kind + " " + r.id;
        let made = shown.get(key);
        if (!made || made.depth !== r.depth || made.count !== r.count) made = rowEl(r);
        made.node.style.top = i * ROW + "px";
        if (r.kind === "node") {
          const entry = known.get(r.id);
          made.toggle.textContent = entry.item.children ? (entry.open ? "\u25be" : "\u25b8") : "";
          made.node.classList.toggle("selected", state.selected === r.id);
          made.node.classList.toggle("match", state.matches.has(r.id));
        }
        drawn.set(key, made);
        rows.push(made.node);
      }
      shown = drawn;  // the rows out of view are let go
      tree.replaceChildren(spacer, ...rows);
    }

    // Each row on screen, made once while it stays in view: by its kind and node.
    let shown = new Map();

    function rowEl(r) {
      const style = { paddingLeft: (r.depth * 1.1 + 0.2) + "em" };
      const made = { depth: r.depth, count: r.count };
      if (r.kind !== "node") {
        const text = r.kind === "more" ? "show more (" + r.count + " left)" : r.kind === "earlier" ? "show earlier (" + r.count + " before)" : "(" + r.count + " more not in this file)";
        const button = r.kind === "missing" ? el("span", { cls: "meta", text: text }) :
          el("button", { cls: "more", type: "button", text: text, onclick: function () { more(r.id, r.kind === "earlier"); } });
        made.node = el("div", { cls: "vrow", style: style }, [button]);
        return made;
      }
      const entry = known.get(r.id);
      const item = entry.item;
      const toggle = el("span", { cls: "toggle" });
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
      const node = el("div", { cls: "node vrow kind-" + item.kind, "data-id": r.id, style: style }, [
        el("div", { cls: "row" }, [toggle, label, el("span", { cls: "took", text: item.took || "" }), bar]),
      ]);
      toggle.addEventListener("click", function () { if (item.children) setOpen(r.id, !entry.open); });
      label.addEventListener("click", function () { select(r.id); });
      label.addEventListener("dblclick", function () { if (item.children) setOpen(r.id, !entry.open); });
      made.node = node;
      made.toggle = toggle;
      return made;
    }

    function pct(fraction) { return fraction === null || fraction === undefined ? "0%" : (fraction * 100).toFixed(2) + "%"; }

    function share(item) {
      if (item.of_parent === null || item.of_parent === undefined) return "no duration";
      return (item.of_parent * 100).toFixed(1) + "% of its parent, " + ((item.of_trace || 0) * 100).toFixed(1) + "% of the trace";
    }

    function scrollTo(at) {
      const top = at * ROW;
      if (top < tree.scrollTop || top + ROW > tree.scrollTop + tree.clientHeight) tree.scrollTop = Math.max(0, top - tree.clientHeight / 2);
      draw();
    }

    // Opens every node above `id`, fetching further pages of children until the next one shows.
    function reveal(ancestors, nodeId) {
      let chain = Promise.resolve();
      const path = [-1].concat(ancestors);
      path.forEach(function (step, i) {
        const next = i + 1 < path.length ? path[i + 1] : nodeId;
        chain = chain.then(function () {
          if (!known.has(step)) throw new Error("node " + step + " is not shown");
          return setOpen(step, true).then(function () { return until(step, next); });
        });
      });
      return chain.then(function () { select(nodeId); scrollTo(place(nodeId)); });
    }

    function until(parent, nodeId) {
      if (place(nodeId) !== null) return Promise.resolve();
      const entry = known.get(parent);
      if (entry.to >= entry.total) return Promise.reject(new Error("node " + nodeId + " is not in this view"));
      return more(parent).then(function () { return until(parent, nodeId); });
    }

    function select(nodeId) {
      state.selected = nodeId;
      state.tab = "node";
      draw();
      renderSide();
    }

    function search() {
      const q = input.value;
      state.matches = new Set();
      draw();
      found.replaceChildren();
      if (!q) return;
      source.search(state.id, q).then(function (result) {
        state.matches = new Set(result.matches.map(function (m) { return m.id; }));
        draw();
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
      const tabs = [["node", "Selected"], ["sql", "SQL (" + panels.sql.count + ")"], ["http", "HTTP (" + panels.http.count + ")"], ["log", "Log (" + panels.log.count + ")"], ["profile", "Profile"], ["flame", "Flame"]];
      const body = el("div", { id: "side-body" });
      right.replaceChildren(el("div", { cls: "tabs" }, tabs.map(function (t) {
        return el("button", { type: "button", cls: t[0] === state.tab ? "on" : "", "data-tab": t[0], text: t[1], onclick: function () { state.tab = t[0]; renderSide(); } });
      })), body);
      if (state.tab === "node") renderNode(body);
      else if (state.tab === "profile") renderProfile(body);
      else if (state.tab === "flame") renderFlame(body);
      else if (state.panels) renderPanel(body, state.tab, state.panels[state.tab]);
    }

    function renderNode(body) {
      if (state.selected === null) {
        body.appendChild(el("p", { cls: "muted", text: "Click a node of the tree to see what was recorded of it." }));
        return;
      }
      source.detail(state.id, state.selected).then(function (d) {
        body.appendChild(el("div", { cls: "name", id: "detail-name", text: d.name }));
        if (d.children > 1) {
          const n = el("input", { type: "number", min: "0", max: String(d.children - 1), id: "jump-to", "aria-label": "child number", style: { width: "7em" } });
          body.appendChild(el("form", { cls: "jump", onsubmit: function (e) {
            e.preventDefault();
            jump(d.id, parseInt(n.value, 10) || 0).catch(function (error) { body.appendChild(fail(error)); });
          } }, [el("span", { cls: "meta", text: d.children + " children; go to child no. " }), n, el("button", { type: "submit", text: "Go" })]));
        }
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

    // Per function: calls, total and own time, SQL queries; sorted by any column.
    const PROFILE = [["name", "Function"], ["calls", "Calls"], ["total", "Total"], ["self", "Own"], ["sql", "SQL"]];

    function renderProfile(body) {
      source.profile(state.id).then(function (profile) {
        const order = state.profileSort || "total";
        const rows = profile.functions.slice().sort(function (a, b) {
          return order === "name" ? a.name.localeCompare(b.name) : b[order] - a[order];
        });
        const heads = PROFILE.map(function (c) {
          return el("th", { "data-sort": c[0] }, [el("a", { href: "#", text: c[1] + (c[0] === order ? " \u25be" : ""), onclick: function (e) {
            e.preventDefault();
            state.profileSort = c[0];
            renderSide();
          } })]);
        });
        body.appendChild(el("table", { cls: "list profile", id: "profile" }, [
          el("thead", {}, [el("tr", {}, heads)]),
          el("tbody", {}, rows.map(function (f) {
            return el("tr", {}, [
              el("td", { cls: "fn", title: f.path, text: f.name }), el("td", { cls: "num", text: f.calls }),
              el("td", { cls: "num", text: f.total_took || "" }), el("td", { cls: "num", text: f.self_took || "" }),
              el("td", { cls: "num", text: f.sql }),
            ]);
          })),
        ]));
        if (profile.count > rows.length) body.appendChild(el("p", { cls: "notice", text: "The " + rows.length + " of " + profile.count + " functions with the most total time are listed." }));
      }).catch(function (error) { body.appendChild(fail(error)); });
    }

    // The call tree merged by stack, as an icicle: each box as wide as its share of the time; a click searches it.
    function renderFlame(body) {
      source.flame(state.id).then(function (flame) {
        const depth = flame.boxes.reduce(function (most, b) { return Math.max(most, b.depth + 1); }, 0);
        const graph = el("div", { cls: "flame", id: "flame", style: { height: depth * 18 + "px" } }, flame.boxes.map(function (b) {
          return el("div", {
            cls: "box", title: b.name + "  " + (b.took || "") + "  " + b.calls + (b.calls === 1 ? " call" : " calls"), text: b.name,
            style: { left: (b.left * 100) + "%", width: (b.width * 100) + "%", top: b.depth * 18 + "px" },
            onclick: function () { input.value = b.name; search(); },
          });
        }));
        body.appendChild(el("p", { cls: "meta", text: (flame.took || "") + " in all" + (flame.left_out ? "; " + flame.left_out + " boxes too narrow to draw" : "") }));
        body.appendChild(graph);
      }).catch(function (error) { body.appendChild(fail(error)); });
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
