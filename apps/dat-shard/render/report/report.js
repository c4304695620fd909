// The release report's renderer: reads the JSON embedded in the page
// (element #report-data, written by `dat-shard report`) and draws the header,
// the release history, the boot pack and the namespaces as inline SVG, each
// chart with a table of the same numbers. Text always goes in through
// textContent or attributes, never as markup.
"use strict";

(function () {
  const SVG_NS = "http://www.w3.org/2000/svg";

  // ---- formatting ----

  const intFormat = new Intl.NumberFormat("en-US");
  function fmtInt(n) { return intFormat.format(n); }

  // Binary units: B, KiB, MiB, GiB, with three significant digits or so.
  function fmtBytes(n) {
    if (n < 1024) return fmtInt(n) + " B";
    const units = ["KiB", "MiB", "GiB", "TiB"];
    let value = n / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) { value /= 1024; ++unit; }
    const digits = value >= 100 ? 1 : 2;
    return value.toFixed(digits) + " " + units[unit];
  }
  function fmtExactBytes(n) { return fmtInt(n) + " bytes"; }
  function fmtPercent(part, whole) {
    if (!whole) return "0%";
    const p = (100 * part) / whole;
    return (p > 0 && p < 0.1 ? "<0.1" : p.toFixed(1)) + "%";
  }
  // "2023-11-15T22:13:20Z" -> "2023-11-15 22:13 UTC"
  function fmtTime(text) {
    const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})(:\d{2})?Z$/.exec(text || "");
    return m ? m[1] + " " + m[2] + " UTC" : (text || "");
  }
  function plural(n, one, many) { return fmtInt(n) + " " + (n === 1 ? one : many); }

  // ---- DOM helpers ----

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    setAttrs(node, attrs);
    append(node, children);
    return node;
  }
  function svg(tag, attrs, ...children) {
    const node = document.createElementNS(SVG_NS, tag);
    setAttrs(node, attrs);
    append(node, children);
    return node;
  }
  function setAttrs(node, attrs) {
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (name === "text") node.textContent = String(value);
      else node.setAttribute(name, String(value));
    }
  }
  function append(node, children) {
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.appendChild(typeof child === "object" ? child : document.createTextNode(String(child)));
    }
  }
  // A shape with its accessible name (<title>) and the tooltip text.
  function tip(shape, text) {
    shape.insertBefore(svg("title", { text: text }), shape.firstChild);
    shape.setAttribute("data-tip", text);
    shape.setAttribute("tabindex", "0");
    shape.classList.add("interactive");
    return shape;
  }

  // A table from column specs {head, num, value(row) -> text | node, raw(row) -> number}.
  function table(caption, columns, rows, rowClass) {
    const head = el("tr", {}, columns.map((c) => el("th", { class: c.num ? "num" : null, scope: "col", text: c.head })));
    const body = rows.map((row) =>
      el("tr", { class: rowClass ? rowClass(row) : null },
        columns.map((c) => {
          const value = c.value(row);
          const cell = el("td", { class: c.num ? "num" : null }, value);
          if (c.raw) cell.setAttribute("data-value", String(c.raw(row)));
          if (c.title) cell.setAttribute("title", c.title(row));
          return cell;
        })));
    return el("table", {}, el("caption", { text: caption }), el("thead", {}, head), el("tbody", {}, body));
  }
  function numbers(summary, ...content) {
    return el("details", {}, el("summary", { text: summary }), content);
  }
  function legend(items) {
    return el("div", { class: "legend" },
      items.map((it) => el("span", { class: "key" },
        el("span", { class: "swatch" + (it.outline ? " outline" : ""), style: it.color ? "background:" + it.color : null }),
        it.label)));
  }
  function card(label, value, sub, field, raw) {
    return el("div", { class: "card" },
      el("div", { class: "label", text: label }),
      el("div", { class: "value", text: value, "data-field": field, "data-value": raw }),
      sub ? el("div", { class: "sub", text: sub }) : null);
  }

  // Round axis steps: 1, 2 or 5 times a power of ten, in the unit shown.
  function niceTicks(max, count) {
    if (max <= 0) return [0, 1];
    const rough = max / count;
    const power = Math.pow(10, Math.floor(Math.log10(rough)));
    const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough);
    const ticks = [];
    for (let v = 0; v <= max + step * 0.001; v += step) ticks.push(v);
    if (ticks[ticks.length - 1] < max) ticks.push(ticks[ticks.length - 1] + step);
    return ticks;
  }
  // The unit a bytes axis is labelled in, by its largest value.
  function byteUnit(max) {
    if (max >= 1024 * 1024 * 1024) return { name: "GiB", size: 1024 * 1024 * 1024 };
    if (max >= 1024 * 1024) return { name: "MiB", size: 1024 * 1024 };
    if (max >= 1024) return { name: "KiB", size: 1024 };
    return { name: "B", size: 1 };
  }

  // ---- colours ----

  const REASON_COLORS = ["#4e79a7", "#59a14f", "#9c755f", "#f28e2b", "#edc948", "#b07aa1", "#76b7b2",
                         "#e15759", "#ff9da7", "#8c6bb1", "#bab0ac", "#86bcb6", "#d37295"];
  const BAR = { total: "#9fb7d3", download: "#e8793a", exclusive: "#2f5d8a", shared: "#c9d6e6", stored: "#4e79a7" };

  // A lighter or darker shade of a "#rrggbb" colour: t in -1 (black) .. 1 (white).
  function shade(hex, t) {
    const n = parseInt(hex.slice(1), 16);
    const mix = (c) => Math.round(t < 0 ? c * (1 + t) : c + (255 - c) * t);
    const r = mix((n >> 16) & 255), g = mix((n >> 8) & 255), b = mix(n & 255);
    return "#" + ((1 << 24) | (r << 16) | (g << 8) | b).toString(16).slice(1);
  }

  // Dark or white text, whichever reads better on a "#rrggbb" fill.
  function inkOn(hex) {
    const n = parseInt(hex.slice(1), 16);
    const lum = 0.2126 * ((n >> 16) & 255) + 0.7152 * ((n >> 8) & 255) + 0.0722 * (n & 255);
    return lum > 150 ? "#1d2733" : "#ffffff";
  }

  // ---- the sections ----

  function signatureBadge(state, trustedKey) {
    const kind = state === "signed, verified" ? "good" : state === "signature does not verify" ? "bad"
      : state === "not signed" ? "warn" : "plain";
    const text = state === "signed, verified" && trustedKey ? "signed, verified with key " + trustedKey : state;
    return el("span", { class: "badge " + kind, "data-field": "signature", text: text });
  }

  function renderHeader(data) {
    const info = data.info;
    const reported = info.release_id;
    const isCurrent = reported !== null && reported === data.current_release;
    const facts = el("dl", { class: "facts" });
    const fact = (name, ...value) => { facts.append(el("dt", { text: name }), el("dd", {}, value)); };
    if (reported !== null) {
      fact("Release", el("span", { class: "mono", "data-field": "release-id", text: reported }), " ",
        el("span", { class: "badge plain", text: isCurrent ? "current" : "kept release" }));
    } else {
      fact("Release", el("span", { "data-field": "release-id", text: "none (no release.json: the live manifest is shown)" }));
    }
    fact("Generated", fmtTime(info.generated_at));
    fact("Layout", info.layout === "flat" ? "flat (one manifest lists every record)"
      : "catalog (manifest and one binary catalog per namespace)");
    fact("Source data", "portal iteration " + info.source.portal_dat_iteration + ", cell iteration " +
      info.source.cell_dat_iteration + ", local iteration " + info.source.local_dat_iteration);
    fact("Signature", signatureBadge(data.signature.state, data.signature.trusted_key),
      data.signature.trusted_key === null && data.signature.state !== "not signed"
        ? el("span", { class: "muted", text: "  (give --trust PUBKEY to check it)" }) : null);

    const head = el("header", { class: "report-head" },
      el("div", {},
        el("h1", { text: "Distribution report" }),
        el("div", { class: "source mono", "data-field": "source", text: data.source }),
        facts));

    const kept = data.releases.length;
    const shared = info.record_bytes - info.shard_bytes;
    const cards = el("div", { class: "cards" },
      card("Records", fmtInt(info.record_count), fmtBytes(info.record_bytes) + " of record bodies", "record-count",
        info.record_count),
      card("Shard files", fmtInt(info.shard_count), fmtBytes(info.shard_bytes) + " stored", "shard-count",
        info.shard_count),
      card("Shared bodies", fmtPercent(shared, info.record_bytes), fmtBytes(shared) + " not stored twice", null, null),
      card("Boot pack", fmtBytes(info.boot_pack.size),
        info.boot_pack.record_count === null ? "does not open" : plural(info.boot_pack.record_count, "record", "records"),
        "boot-pack-size", info.boot_pack.size),
      card("Kept releases", fmtInt(kept), kept ? "oldest " + fmtTime(data.releases[0].generated_at) : "no release records",
        "release-count", kept));
    document.title = "Distribution report" + (reported ? " — " + reported : "");
    return [head, cards];
  }

  function renderHistory(data) {
    const releases = data.releases;
    const section = el("section", { class: "panel", id: "history", "aria-labelledby": "history-title" },
      el("h2", { id: "history-title", text: "Release history" }));
    if (releases.length === 0) {
      section.append(el("p", { class: "lead",
        text: "This distribution has no release records (release.json and releases/): it was written before " +
              "releases were recorded, or they were removed." }));
      return section;
    }
    section.append(el("p", { class: "lead",
      text: "One bar per kept release, oldest on the left: the shard bytes it serves, and in orange what a client " +
            "holding the release before it had to download." }));

    const W = 1000, H = 300, left = 64, right = 12, top = 40, bottom = 62;
    const plotW = W - left - right, plotH = H - top - bottom;
    const maxBytes = Math.max(...releases.map((r) => r.shard_bytes), 1);
    const unit = byteUnit(maxBytes);
    const ticks = niceTicks(maxBytes / unit.size, 5);
    const yMax = ticks[ticks.length - 1] * unit.size;
    const y = (v) => top + plotH - (plotH * v) / yMax;
    const slot = plotW / releases.length;
    const barW = Math.max(3, Math.min(70, slot * 0.64));
    const labelEvery = Math.max(1, Math.ceil(90 / slot));

    const chart = svg("svg", { class: "chart", viewBox: "0 0 " + W + " " + H, role: "img",
      "aria-label": "Bar chart: shard bytes of each of the " + releases.length + " kept releases and the bytes " +
                    "downloaded from the release before each" });
    const grid = svg("g", { class: "grid axis" });
    for (const t of ticks) {
      const ty = y(t * unit.size);
      grid.append(svg("line", { x1: left, x2: W - right, y1: ty, y2: ty }),
        svg("text", { x: left - 8, y: ty + 4, "text-anchor": "end", text: fmtInt(t) }));
    }
    grid.append(svg("text", { x: 14, y: top + plotH / 2, transform: "rotate(-90 14 " + (top + plotH / 2) + ")",
      "text-anchor": "middle", text: "shard bytes (" + unit.name + ")" }));
    chart.append(grid);

    releases.forEach((r, i) => {
      const cx = left + slot * (i + 0.5);
      const x = cx - barW / 2;
      const download = r.diff_from_previous ? r.diff_from_previous.download : null;
      const reported = r.id === data.info.release_id;
      const lines = [
        "Release " + r.id + (r.current ? " (current)" : ""),
        "Generated " + fmtTime(r.generated_at) + ", " + r.layout + " layout",
        plural(r.record_count, "record", "records") + ", " + plural(r.shard_count, "shard file", "shard files") +
          ", " + fmtBytes(r.shard_bytes) + " (" + fmtExactBytes(r.shard_bytes) + ")",
        download ? "Download from the release before: " + plural(download.files, "file", "files") + ", " +
          fmtBytes(download.bytes) : "First kept release: a new client downloads everything",
        "Boot pack " + fmtBytes(r.boot_pack_size) + "; " + r.signature,
      ].join("\n");
      const group = svg("g", { class: "release-bar", "data-release-id": r.id, "data-current": r.current });
      const height = Math.max(0, y(0) - y(r.shard_bytes));
      group.append(tip(svg("rect", { x: x, y: y(r.shard_bytes), width: barW, height: height, fill: BAR.total }), lines));
      if (download && download.bytes > 0) {
        group.append(tip(svg("rect", { x: x, y: y(download.bytes), width: barW,
          height: Math.max(1, y(0) - y(download.bytes)), fill: BAR.download }), lines));
      }
      if (r.current) {
        group.append(svg("rect", { x: x - 1, y: y(r.shard_bytes) - 1, width: barW + 2, height: height + 2, fill: "none",
          stroke: "#1d2733", "stroke-width": 2, "pointer-events": "none" }));
      }
      if (barW >= 26) {
        if (download) {
          group.append(svg("text", { class: "small", x: cx, y: y(r.shard_bytes) - 6, "text-anchor": "middle",
            fill: "#b85a1e", text: "↓ " + fmtBytes(download.bytes) }));
        }
        const mark = r.current ? "current" : reported ? "reported" : "";
        if (mark) {
          group.append(svg("text", { class: "small", x: cx, y: y(r.shard_bytes) - (download ? 20 : 6),
            "text-anchor": "middle", "font-weight": 600, text: mark }));
        }
      } else if (r.current) {
        group.append(svg("text", { class: "small", x: cx, y: y(r.shard_bytes) - 6, "text-anchor": "middle", text: "▼" }));
      }
      if (i % labelEvery === 0 || r.current) {
        const date = (r.generated_at || "").slice(0, 10);
        const sig = r.signature === "signed, verified" ? "✓ verified" : r.signature === "signed, not checked" ? "signed"
          : r.signature === "not signed" ? "unsigned" : "✗ bad signature";
        group.append(
          svg("text", { class: "small", x: cx, y: H - bottom + 16, "text-anchor": "middle", text: date }),
          svg("text", { class: "small", x: cx, y: H - bottom + 30, "text-anchor": "middle", text: r.id.slice(-12, -6) + "…" }),
          svg("text", { class: "small", x: cx, y: H - bottom + 44, "text-anchor": "middle", text: sig,
            fill: r.signature === "signature does not verify" ? "#b3261e" : null }));
      }
      chart.append(group);
    });
    chart.append(svg("line", { x1: left, x2: W - right, y1: y(0), y2: y(0), stroke: "#8a96a3" }));

    section.append(legend([
      { color: BAR.total, label: "shard bytes of the release" },
      { color: BAR.download, label: "downloaded by a client of the release before (diff)" },
      { outline: true, label: "current release (release.json)" },
    ]), chart);

    const dl = (r) => r.diff_from_previous ? r.diff_from_previous.download : null;
    const changes = (r) => {
      if (!r.diff_from_previous) return "—";
      let added = 0, removed = 0, changed = 0;
      for (const c of Object.values(r.diff_from_previous.namespaces)) {
        added += c.added; removed += c.removed; changed += c.changed;
      }
      return "+" + fmtInt(added) + " / −" + fmtInt(removed) + " / ~" + fmtInt(changed);
    };
    section.append(numbers("Table of the releases",
      table("Kept releases, oldest first; download and changes are against the release on the row above", [
        { head: "Release", value: (r) => el("span", { class: "mono", text: r.id }) },
        { head: "Generated", value: (r) => fmtTime(r.generated_at) },
        { head: "Layout", value: (r) => r.layout },
        { head: "Records", num: true, value: (r) => fmtInt(r.record_count), raw: (r) => r.record_count },
        { head: "Shard files", num: true, value: (r) => fmtInt(r.shard_count), raw: (r) => r.shard_count },
        { head: "Shard bytes", num: true, value: (r) => fmtBytes(r.shard_bytes), raw: (r) => r.shard_bytes,
          title: (r) => fmtExactBytes(r.shard_bytes) },
        { head: "Download", num: true, value: (r) => dl(r) ? fmtBytes(dl(r).bytes) + " in " + fmtInt(dl(r).files) : "—",
          raw: (r) => dl(r) ? dl(r).bytes : "", title: (r) => dl(r) ? fmtExactBytes(dl(r).bytes) : "" },
        { head: "Added / removed / changed", num: true, value: changes },
        { head: "Boot pack", num: true, value: (r) => fmtBytes(r.boot_pack_size), raw: (r) => r.boot_pack_size },
        { head: "Signature", value: (r) => r.signature + (r.current ? " · current" : "") },
      ], releases, (r) => r.current ? "current" : null)));
    return section;
  }

  // Squarified treemap of `items` ({value}) in the rectangle; returns {item, x, y, w, h}.
  function squarify(items, x, y, w, h) {
    const out = [];
    const total = items.reduce((s, it) => s + it.value, 0);
    if (total <= 0 || w <= 0 || h <= 0) return out;
    const scale = (w * h) / total;
    const rest = items.filter((it) => it.value > 0).map((it) => ({ item: it, area: it.value * scale }));
    let rect = { x: x, y: y, w: w, h: h };
    let row = [];
    const worst = (r, side) => {
      const s = r.reduce((a, b) => a + b.area, 0);
      const max = Math.max(...r.map((c) => c.area)), min = Math.min(...r.map((c) => c.area));
      return Math.max((side * side * max) / (s * s), (s * s) / (side * side * min));
    };
    const place = () => {
      const s = row.reduce((a, b) => a + b.area, 0);
      if (rect.w >= rect.h) {
        const cw = s / rect.h;
        let cy = rect.y;
        for (const c of row) { const ch = c.area / cw; out.push({ item: c.item, x: rect.x, y: cy, w: cw, h: ch }); cy += ch; }
        rect = { x: rect.x + cw, y: rect.y, w: rect.w - cw, h: rect.h };
      } else {
        const ch = s / rect.w;
        let cx = rect.x;
        for (const c of row) { const cw = c.area / ch; out.push({ item: c.item, x: cx, y: rect.y, w: cw, h: ch }); cx += cw; }
        rect = { x: rect.x, y: rect.y + ch, w: rect.w, h: rect.h - ch };
      }
      row = [];
    };
    while (rest.length) {
      const side = Math.min(rect.w, rect.h);
      if (row.length === 0 || worst(row.concat([rest[0]]), side) <= worst(row, side)) row.push(rest.shift());
      else place();
    }
    if (row.length) place();
    return out;
  }

  function renderBoot(data) {
    const ex = data.explain;
    const info = data.info;
    const section = el("section", { class: "panel", id: "boot", "aria-labelledby": "boot-title" },
      el("h2", { id: "boot-title", text: "Boot pack" }),
      el("p", { class: "lead" },
        "What a client downloads to start play around landblock " + ex.spawn_landblock + " (" +
        plural(ex.landblocks.length, "landblock", "landblocks") + "): ",
        el("strong", { "data-field": "boot-pack-total", "data-value": info.boot_pack.size, text: fmtBytes(info.boot_pack.size) }),
        " in " + info.boot_pack.url + " (" + fmtExactBytes(info.boot_pack.size) + ", compressed), holding " +
        plural(ex.present_count, "record", "records") + " of " + fmtBytes(ex.present_bytes) +
        ". The tiles show those record bytes by why each record is there (colour) and by record type (tile)."));

    if (data.boot_note) section.append(el("div", { class: "callout warn", text: "Note: " + data.boot_note }));

    const reasons = ex.by_reason.filter((r) => r.bytes > 0);
    const colorOf = {};
    ex.by_reason.forEach((r, i) => { colorOf[r.name] = REASON_COLORS[i % REASON_COLORS.length]; });
    const W = 1000, H = 430;
    const chart = svg("svg", { class: "chart", viewBox: "0 0 " + W + " " + H, role: "img",
      "aria-label": "Treemap of the boot pack's record bytes by reason and record type" });
    const groups = squarify(reasons.map((r) => ({ value: r.bytes, reason: r })), 0, 0, W, H);
    let tileCount = 0;
    for (const g of groups) {
      const reason = g.item.reason;
      const cells = data.boot_by_reason_and_type.filter((c) => c.reason === reason.name && c.bytes > 0)
        .sort((a, b) => b.bytes - a.bytes);
      const tiles = squarify(cells.map((c) => ({ value: c.bytes, cell: c })), g.x + 1, g.y + 1, g.w - 2, g.h - 2);
      const base = colorOf[reason.name];
      const group = svg("g", { class: "treemap-reason", "data-reason": reason.name });
      tiles.forEach((t, i) => {
        const c = t.item.cell;
        const fill = shade(base, tiles.length > 1 ? 0.08 + 0.32 * (i / (tiles.length - 1)) - 0.1 : 0);
        const text = reason.name + " › " + c.type + ": " + fmtBytes(c.bytes) + " (" + fmtPercent(c.bytes, ex.present_bytes) +
          " of the boot pack's record bytes), " + plural(c.present, "record", "records");
        group.append(tip(svg("rect", { x: t.x, y: t.y, width: Math.max(0, t.w), height: Math.max(0, t.h), fill: fill,
          stroke: "#fff", "stroke-width": 1 }), text));
        if (t.w > 54 && t.h > 34) {
          // Labels stay inside their tile: shortened to fit, and clipped to it.
          const fits = Math.floor((t.w - 10) / 7.6);
          const label = c.type.length > fits ? c.type.slice(0, Math.max(1, fits - 1)) + "…" : c.type;
          const ink = inkOn(fill);
          const clipId = "tile-" + (tileCount++);
          group.append(svg("clipPath", { id: clipId }, svg("rect", { x: t.x, y: t.y, width: t.w, height: t.h })),
            svg("text", { x: t.x + 6, y: t.y + 16, "font-size": 12.5, "font-weight": 600, fill: ink,
              "pointer-events": "none", "clip-path": "url(#" + clipId + ")", text: label }),
            svg("text", { x: t.x + 6, y: t.y + 30, "font-size": 11.5, fill: ink, "pointer-events": "none",
              "clip-path": "url(#" + clipId + ")", text: fmtBytes(c.bytes) }));
        }
      });
      group.append(svg("rect", { x: g.x, y: g.y, width: g.w, height: g.h, fill: "none", stroke: "#fff",
        "stroke-width": 2, "pointer-events": "none" }));
      chart.append(group);
    }
    if (groups.length === 0) {
      chart.append(svg("text", { x: W / 2, y: H / 2, "text-anchor": "middle", text: "The boot pack holds no record bytes." }));
    }
    section.append(legend(ex.by_reason.map((r) => ({
      color: colorOf[r.name], label: r.name + " " + fmtBytes(r.bytes) + " (" + fmtPercent(r.bytes, ex.present_bytes) + ")",
    }))), chart);

    const tallyColumns = (first) => [
      { head: first, value: (t) => t.name },
      { head: "Records", num: true, value: (t) => fmtInt(t.records), raw: (t) => t.records },
      { head: "Present", num: true, value: (t) => fmtInt(t.present), raw: (t) => t.present },
      { head: "Bytes", num: true, value: (t) => fmtBytes(t.bytes), raw: (t) => t.bytes, title: (t) => fmtExactBytes(t.bytes) },
      { head: "Share", num: true, value: (t) => fmtPercent(t.bytes, ex.present_bytes) },
    ];
    section.append(numbers("Tables: record bytes by reason and by record type",
      el("div", { class: "two" },
        table("By reason (how the keep set first reached the record)", tallyColumns("Reason"), ex.by_reason),
        table("By record type", tallyColumns("Type"), ex.by_type))));

    section.append(renderModels(ex), renderProblems(ex));
    return section;
  }

  function renderModels(ex) {
    const box = el("div", { id: "placed-models" },
      el("h3", { text: "Heaviest placed models" }),
      el("p", { class: "muted",
        text: "The models placed in the neighbourhood whose walks pull in the most bytes that no other root reaches" +
              " (" + ex.placed_models.length + " of " + fmtInt(ex.placed_model_count) + " placed models)." }));
    const models = ex.placed_models;
    if (models.length === 0) {
      box.append(el("p", { text: "No placed models." }));
      return box;
    }
    const rowH = 26, left = 190, right = 290, W = 1000, H = models.length * rowH + 26;
    const max = Math.max(...models.map((m) => m.total_bytes), 1);
    const x = (v) => left + ((W - left - right) * v) / max;
    const chart = svg("svg", { class: "chart", viewBox: "0 0 " + W + " " + H, role: "img",
      "aria-label": "Bar chart: bytes the heaviest placed models pull in, alone and in total" });
    models.forEach((m, i) => {
      const yy = 8 + i * rowH;
      const text = m.key + " (" + m.type + "), placed " + fmtInt(m.placements) + "×\nAlone: " +
        plural(m.exclusive_records, "record", "records") + ", " + fmtBytes(m.exclusive_bytes) + "\nIn total: " +
        plural(m.total_records, "record", "records") + ", " + fmtBytes(m.total_bytes);
      chart.append(
        svg("text", { x: left - 10, y: yy + 15, "text-anchor": "end", "font-size": 12, class: "mono", text: m.key }),
        tip(svg("rect", { x: left, y: yy + 2, width: Math.max(1, x(m.total_bytes) - left), height: rowH - 8, fill: BAR.shared, rx: 2 }), text),
        tip(svg("rect", { x: left, y: yy + 2, width: Math.max(1, x(m.exclusive_bytes) - left), height: rowH - 8, fill: BAR.exclusive, rx: 2 }), text),
        svg("text", { x: x(m.total_bytes) + 8, y: yy + 15, "font-size": 12,
          text: fmtBytes(m.exclusive_bytes) + " alone · " + fmtBytes(m.total_bytes) + " in total" }));
    });
    box.append(legend([
      { color: BAR.exclusive, label: "bytes only this model pulls in" },
      { color: BAR.shared, label: "bytes its walk reaches in total (shared with other roots)" },
    ]), chart);
    box.append(numbers("Table of the placed models",
      table("Heaviest placed models", [
        { head: "Model", value: (m) => el("span", { class: "mono", text: m.key }) },
        { head: "Type", value: (m) => m.type },
        { head: "Placed", num: true, value: (m) => fmtInt(m.placements) + "×", raw: (m) => m.placements },
        { head: "Alone: records", num: true, value: (m) => fmtInt(m.exclusive_records), raw: (m) => m.exclusive_records },
        { head: "Alone: bytes", num: true, value: (m) => fmtBytes(m.exclusive_bytes), raw: (m) => m.exclusive_bytes },
        { head: "Total: records", num: true, value: (m) => fmtInt(m.total_records), raw: (m) => m.total_records },
        { head: "Total: bytes", num: true, value: (m) => fmtBytes(m.total_bytes), raw: (m) => m.total_bytes },
      ], models)));
    return box;
  }

  function renderProblems(ex) {
    const box = el("div", { id: "boot-problems" }, el("h3", { text: "What the boot pack lacks" }));
    const missingCount = ex.missing_count;
    if (missingCount === 0) {
      box.append(el("div", { class: "callout good", "data-field": "missing-count", "data-value": 0,
        text: "No kept key is missing: the distribution holds every record the keep set names." }));
    } else {
      box.append(el("div", { class: "callout bad", "data-field": "missing-count", "data-value": missingCount,
        text: plural(missingCount, "kept key is", "kept keys are") + " missing from the distribution (" +
              fmtInt(ex.missing_reference_count) + " of them reached by a model walk reference)" +
              (ex.missing.length < missingCount ? "; the first " + ex.missing.length + " are listed." : ".") }));
      box.append(table("Missing keys", [
        { head: "Key", value: (m) => el("span", { class: "mono", text: m.key }) },
        { head: "Type", value: (m) => m.type },
        { head: "Why it was wanted", value: (m) => m.reason },
      ], ex.missing));
    }
    const failures = (list, none, some, caption) => {
      if (list.length === 0) {
        box.append(el("div", { class: "callout good", text: none }));
        return;
      }
      box.append(el("div", { class: "callout bad", text: some(list.length) }),
        table(caption, [
          { head: "Key", value: (f) => el("span", { class: "mono", text: f.key }) },
          { head: "Error", value: (f) => f.error },
        ], list));
    };
    failures(ex.undecodable_landblock_infos, "Every landblock info record decoded.",
      (n) => plural(n, "landblock info record does", "landblock info records do") +
             " not decode: the objects they place are not in the boot pack.", "Landblock infos that did not decode");
    if (ex.undecodable_records.length) {
      failures(ex.undecodable_records, "", (n) => plural(n, "other record does", "other records do") +
        " not decode: the walk could not follow their references.", "Other records that did not decode");
    }
    if (ex.unreadable_records.length) {
      failures(ex.unreadable_records, "", (n) => plural(n, "record", "records") + " could not be read.",
        "Records that could not be read");
    }
    if (ex.depth_limited.length) {
      box.append(el("div", { class: "callout warn",
        text: plural(ex.depth_limited.length, "reference was", "references were") + " cut by the walk's depth limit." }),
        table("References cut by the depth limit", [
          { head: "Key", value: (d) => el("span", { class: "mono", text: d.key }) },
          { head: "Role", value: (d) => d.role },
          { head: "From", value: (d) => el("span", { class: "mono", text: d.parent }) },
          { head: "Depth", num: true, value: (d) => fmtInt(d.depth) },
        ], ex.depth_limited));
    }
    return box;
  }

  function renderNamespaces(data) {
    const list = data.info.namespaces;
    const section = el("section", { class: "panel", id: "namespaces", "aria-labelledby": "namespaces-title" },
      el("h2", { id: "namespaces-title", text: "Namespaces" }),
      el("p", { class: "lead",
        text: "Record bytes per namespace: the part stored in shard files, and the part that is not stored again " +
              "because records share a body." }));
    const rowH = 34, left = 120, right = 310, W = 1000, H = list.length * rowH + 14;
    const max = Math.max(...list.map((n) => n.record_bytes), 1);
    const x = (v) => left + ((W - left - right) * v) / max;
    const chart = svg("svg", { class: "chart", viewBox: "0 0 " + W + " " + H, role: "img",
      "aria-label": "Bar chart: record bytes per namespace, stored and shared" });
    list.forEach((n, i) => {
      const yy = 8 + i * rowH;
      const sharedBytes = n.record_bytes - n.shard_bytes;
      const text = n.namespace + "\n" + plural(n.record_count, "record", "records") + " in " +
        plural(n.shard_count, "shard file", "shard files") + "\nRecord bytes " + fmtBytes(n.record_bytes) +
        ", stored " + fmtBytes(n.shard_bytes) + "\nShared between records: " + fmtBytes(sharedBytes) + " (" +
        fmtPercent(sharedBytes, n.record_bytes) + ")";
      const group = svg("g", { class: "namespace-bar", "data-namespace": n.namespace });
      group.append(
        svg("text", { x: left - 10, y: yy + 19, "text-anchor": "end", "font-size": 13, class: "mono", text: n.namespace }),
        tip(svg("rect", { x: left, y: yy + 4, width: Math.max(1, x(n.shard_bytes) - left), height: rowH - 12,
          fill: BAR.stored, rx: 2 }), text),
        sharedBytes > 0 ? tip(svg("rect", { x: x(n.shard_bytes), y: yy + 4, width: Math.max(1, x(n.record_bytes) - x(n.shard_bytes)),
          height: rowH - 12, fill: BAR.shared, rx: 2 }), text) : null,
        svg("text", { x: x(n.record_bytes) + 8, y: yy + 19, "font-size": 12,
          text: fmtBytes(n.record_bytes) + " · " + fmtInt(n.record_count) + " records · " +
                fmtPercent(sharedBytes, n.record_bytes) + " shared" }));
      chart.append(group);
    });
    section.append(legend([
      { color: BAR.stored, label: "stored in shard files" },
      { color: BAR.shared, label: "shared: bodies more than one record has, stored once" },
    ]), chart);
    const info = data.info;
    const rows = list.concat([{ namespace: "all", record_count: info.record_count, record_bytes: info.record_bytes,
      shard_count: info.shard_count, shard_bytes: info.shard_bytes, total: true }]);
    section.append(table("Namespaces (a shard file two namespaces share counts in each; the last row counts it once)", [
      { head: "Namespace", value: (n) => n.total ? "all" : el("span", { class: "mono", text: n.namespace }) },
      { head: "Records", num: true, value: (n) => fmtInt(n.record_count), raw: (n) => n.record_count },
      { head: "Shard files", num: true, value: (n) => fmtInt(n.shard_count), raw: (n) => n.shard_count },
      { head: "Record bytes", num: true, value: (n) => fmtBytes(n.record_bytes), raw: (n) => n.record_bytes,
        title: (n) => fmtExactBytes(n.record_bytes) },
      { head: "Shard bytes", num: true, value: (n) => fmtBytes(n.shard_bytes), raw: (n) => n.shard_bytes,
        title: (n) => fmtExactBytes(n.shard_bytes) },
      { head: "Shared", num: true, value: (n) => fmtPercent(n.record_bytes - n.shard_bytes, n.record_bytes) },
    ], rows));
    return section;
  }

  // One tooltip for every shape with data-tip, following the pointer or the focus.
  function installTooltip() {
    const box = document.getElementById("tooltip");
    const show = (target, x, y) => {
      box.textContent = target.getAttribute("data-tip");
      box.hidden = false;
      const w = box.offsetWidth, h = box.offsetHeight;
      box.style.left = Math.min(window.innerWidth - w - 8, x + 14) + "px";
      box.style.top = (y + h + 20 > window.innerHeight ? y - h - 12 : y + 16) + "px";
    };
    document.addEventListener("mousemove", (e) => {
      const target = e.target.closest ? e.target.closest("[data-tip]") : null;
      if (target) show(target, e.clientX, e.clientY);
      else box.hidden = true;
    });
    document.addEventListener("focusin", (e) => {
      const target = e.target.closest ? e.target.closest("[data-tip]") : null;
      if (!target) { box.hidden = true; return; }
      const r = target.getBoundingClientRect();
      show(target, r.left + r.width / 2, r.top + r.height / 2);
    });
    document.addEventListener("focusout", () => { box.hidden = true; });
  }

  function main() {
    const data = JSON.parse(document.getElementById("report-data").textContent);
    const root = document.getElementById("report");
    append(root, [renderHeader(data), renderHistory(data), renderBoot(data), renderNamespaces(data),
      el("footer", {},
        "Made by dat-shard report. Every number above is in this page as JSON (element #report-data); " +
        "nothing is fetched when it is opened.")]);
    installTooltip();
    root.setAttribute("data-rendered", "true");
  }

  main();
})();
