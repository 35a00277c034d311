"""Masking by value the way it was done before it took one pass: a search of the whole document for each
form of each noted value, with masking's own rules for where a value counts. The tests check the one-pass
masking against it; bench/mask_document.py measures it beside that."""

from orvo import masking, settings


def value_spans(text, value, start, overlapping=False):
    """(start, end, quoted) of every place the document holds `value` as the program's data. The search
    went on after each place found; `overlapping` has it go on from the next character instead."""
    spans = []
    digits = value.lstrip("-").isdigit()
    short = len(value) < 8
    for form in masking._escaped(value):
        at = text.find(form, start)
        while at >= 0:
            end = at + len(form)
            after = at + 1 if overlapping else end
            if digits or short:
                if not masking._bounded(text, at, end) or (
                    digits and (text[at - 1 : at] in "-." or text[end : end + 1] in ".eE")
                ):
                    at = text.find(form, after)
                    continue
            if digits and masking._is_number(text, at, end):
                if not masking._number_kept(text, at):
                    spans.append((at, end, False))
                at = text.find(form, after)
                continue
            opening = masking._string_start(text, at)
            if opening >= 0 and not masking._keeps(text, opening, at):
                spans.append((at, end, True))
            at = text.find(form, after)
    return spans


def _replacement(quoted):
    return settings.MASK if quoted else '"%s"' % settings.MASK


def mask_values_each(text, values, start):
    """The loop as it was: one search per form of each value; where two places overlap, the one that
    starts first (or is shorter) masked alone."""
    spans = []
    for value in values:
        spans.extend((at, end, _replacement(quoted)) for at, end, quoted in value_spans(text, value, start))
    return masking._spliced(text, spans)


def mask_values_whole(text, values, start):
    """The same loop finding every place, overlapping ones too, and masking each run of overlapping places
    whole: what masking by value does now."""
    spans = sorted(span for value in values for span in value_spans(text, value, start, overlapping=True))
    runs = []
    for at, end, quoted in spans:
        if runs and at < runs[-1][1]:
            runs[-1][1] = max(runs[-1][1], end)
        else:
            runs.append([at, end, _replacement(quoted)])
    return masking._spliced(text, [tuple(run) for run in runs])


def overlap(text, values, start):
    """Whether any two places the values are masked at overlap."""
    spans = sorted(span for value in values for span in value_spans(text, value, start, overlapping=True))
    return any(later[0] < earlier[1] for earlier, later in zip(spans, spans[1:]))
