/*
 * Builds the whole report as one HTML string, from figures that are already counted, with inline
 * styles and SVG charts and no script that runs. A single object appends to one output buffer,
 * section after section, so the order of the calls is the order of the page, and some sections
 * leave a tag open for the next piece to close. Text of outside origin goes through the escaping
 * path, while markup and numbers are appended as they are. With no connections the visit sections
 * give way to a short notice. The same figures end the page as a JSON block for programs to read.
 */
#include "report/page.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "records/field_text.h"
#include "report/scan_tally.h"

namespace varnholt::report {

namespace {

// The name and title limits count bytes, not characters, and the ellipsis that Shorten adds comes
// on top of them.
constexpr std::size_t kMaxName = 64;        // a sensor name as shown
constexpr std::size_t kMaxInputName = 200;  // an input's name as shown
constexpr std::size_t kMaxTitle = 200;      // --title as shown
constexpr std::size_t kMaxInputsListed = 50;
constexpr std::size_t kSensorsPerSource = 3;

// The page may load nothing at all: no script, no image, no font, no frame,
// no connection. Styles are inline.
constexpr std::string_view kPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'none'; script-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// Written unescaped into the style element, so it must not contain a closing style tag. The class
// names here are the ones that the sections below write into their markup.
constexpr std::string_view kStyle = R"(
:root { --conn: #2f6db5; --src: #d9822b; --ink: #1d232b; --muted: #5b6673; --line: #d8dde3; }
* { box-sizing: border-box; }
body { font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif;
       color: var(--ink); margin: 0 auto; padding: 1.5em 2em 3em; max-width: 1100px; background: #fff; }
h1 { font-size: 1.6em; margin: 0 0 .2em; }
h2 { font-size: 1.2em; margin: 2em 0 .5em; padding-bottom: .2em; border-bottom: 2px solid var(--line); }
p.note, .meta { color: var(--muted); }
.meta dt { float: left; clear: left; width: 9em; font-weight: 600; color: var(--ink); }
.meta dd { margin: 0 0 .2em 9.5em; }
.totals { display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr)); gap: .6em; margin: 1em 0; }
.total { border: 1px solid var(--line); border-radius: 6px; padding: .5em .8em; }
.total b { display: block; font-size: 1.5em; }
.total b.when { font-size: 1.15em; padding: .15em 0; }
.total span { color: var(--muted); font-size: .9em; }
figure { margin: 0 0 1em; }
svg.chart { display: block; width: 100%; height: auto; max-width: 100%; }
svg text { font: 11px system-ui, sans-serif; fill: var(--muted); }
.bar { fill: var(--conn); } .bar2 { fill: var(--src); } .line { fill: none; stroke: var(--src); stroke-width: 1.5; }
.axis { stroke: var(--line); }
.numbers { max-height: 18em; overflow: auto; display: inline-block; border: 1px solid var(--line); margin: .3em 0 1em; }
.numbers table { margin: 0; }
table { border-collapse: collapse; font-size: .9em; margin: .3em 0; }
th, td { padding: .15em .6em; border-bottom: 1px solid var(--line); text-align: left; vertical-align: top; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
.legend span { display: inline-block; margin-right: 1.2em; }
.legend i { display: inline-block; width: .9em; height: .9em; margin-right: .3em; vertical-align: -.1em; }
.empty { font-size: 1.2em; padding: 2em; border: 1px dashed var(--line); text-align: center; }
code { font-size: .95em; }
@media print { .numbers { max-height: none; overflow: visible; border: 0; } body { padding: 0; } }
)";

// Indexed by the row of the heat table, Monday first, which is also the numbering of DayOfWeek.
const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Groups the digits in threes from the right: a separator goes in wherever the number of digits
// left is a multiple of three. For 1234567 that is before the 2 (six left) and before the 5 (three
// left). The i > 0 test keeps a number such as 123 from starting with a separator.
std::string Number(std::uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.append("\xe2\x80\xaf");  // narrow no-break space
    out.push_back(digits[i]);
  }
  return out;
}

std::string Address(const records::IpAddress& a) {
  std::string text;
  records::AppendIpAddress(text, a);
  return text;
}

// Goes through the same formatter as the scan sources, so that an address looks the same in both
// parts of the page.
std::string Address(std::uint32_t a) { return Address(records::Ipv4Address(a)); }

std::string Network(std::uint32_t a) { return Address(a) + "/24"; }

// A whole of 0 would divide by zero, so it is answered first. Otherwise one decimal is kept: 1 of
// 3 gives "33.3 %".
std::string Percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "0 %";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f %%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// Formats SVG coordinates and sizes. SVG wants a decimal point, and snprintf takes the decimal
// sign from the C locale, so the process must stay in a locale that uses a point, as the default
// "C" locale does.
std::string Fixed(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Ports as ranges: "20-22, 80".
std::string RangesText(const std::vector<PortRange>& ranges) {
  std::string out;
  // Stops after kRangesKept ranges without a mark in the text; the callers tell of a cut list
  // through ports_cut instead.
  for (std::size_t i = 0; i < ranges.size() && i < ScanTally::kRangesKept; ++i) {
    if (i > 0) out.append(", ");
    out.append(std::to_string(ranges[i].first));
    if (ranges[i].second != ranges[i].first) out.append("-" + std::to_string(ranges[i].second));
  }
  return out;
}

std::string KindsText(records::ScanKinds kinds) {
  std::string out;
  records::AppendScanKinds(out, kinds, ", ");
  return out;
}

// The switch has no default, which lets a compiler warn when an enumerator is added and not named
// here. The return after it covers a value outside the enumeration.
const char* BehaviourName(Behaviour b) {
  switch (b) {
    case Behaviour::kScanner:
      return "scanner";
    case Behaviour::kRepeater:
      return "repeater";
    case Behaviour::kOther:
      return "other";
  }
  return "other";
}

// An input whose kind was still untold when it ended is shown as "empty".
const char* KindName(InputKind k) {
  switch (k) {
    case InputKind::kLog:
      return "log.log";
    case InputKind::kJsonLines:
      return "JSON lines";
    case InputKind::kAuto:
      return "empty";
  }
  return "empty";
}

// One page being written. It keeps references to the figures, names and page information, so these
// must outlive it; only the shortened title is its own copy. Render gives the buffer away at the
// end, so an object serves for one page.
class Page {
 public:
  Page(const ReportData& d, const SensorNames& s, const PageInfo& i)
      : d_(d), sensors_(s), info_(i), title_(Shorten(i.title, kMaxTitle)) {}
  std::string Render();

 private:
  // The way in for text that may hold markup characters. It is used for element text and for
  // quoted attribute values alike.
  void Text(std::string_view t) { AppendHtmlEscaped(t, out_); }
  // Appends without escaping: the argument must be markup, a number, or text that has been escaped
  // already.
  void Raw(std::string_view t) { out_.append(t); }
  // Shortens before anything is escaped, so that the cut cannot fall inside an entity such as
  // "&amp;".
  std::string SensorName(std::uint16_t s) const { return Shorten(sensors_.Name(s), kMaxName); }
  // A name from the input, isolated: a bidirectional control in it (U+202E)
  // reorders nothing outside it.
  void Name(std::string_view t) {
    Raw("<bdi>");
    Text(t);
    Raw("</bdi>");
  }

  void Header();
  void Totals();
  void Timeline();
  void HeatMap();
  void Ports();
  void Sources();
  void Networks();
  void Behaviours();
  void NewSources();
  void Sensors();
  void Scans();
  void DataBlock();

  // A column chart of one or two series over buckets, with a label for
  // the first, middle and last bucket.
  void Columns(const std::vector<std::string>& labels, const std::vector<std::uint64_t>& bars,
               const std::vector<std::uint64_t>* line, const char* aria);
  // A bar per row, longest first.
  void Bars(const std::vector<std::string>& labels, const std::vector<std::uint64_t>& values,
            const char* aria);
  // A bar per row of its connections, named label(row).
  template <typename Row, typename Label>
  void ConnectionBars(const std::vector<Row>& rows, Label label, const char* aria) {
    // The two lists are filled together, so that labels[i] names values[i], as Bars expects. The
    // label is left unescaped here because Bars escapes it.
    std::vector<std::string> labels;
    std::vector<std::uint64_t> values;
    for (const Row& row : rows) {
      labels.push_back(label(row));
      values.push_back(row.connections);
    }
    Bars(labels, values, aria);
  }
  // Opens the table and its body and leaves both open: the caller writes the rows and then closes
  // tbody and table. The bool of a column is true for a right-aligned, numeric heading.
  void TableHead(std::initializer_list<std::pair<const char*, bool>> columns);

  const ReportData& d_;
  const SensorNames& sensors_;
  const PageInfo& info_;
  const std::string title_;
  std::string out_;
};

void Page::TableHead(std::initializer_list<std::pair<const char*, bool>> columns) {
  Raw("<table><thead><tr>");
  for (const auto& [name, numeric] : columns) {
    Raw(numeric ? "<th class=\"n\">" : "<th>");
    Text(name);
    Raw("</th>");
  }
  Raw("</tr></thead><tbody>\n");
}

// labels needs an entry for each bar, and line, when given, must be as long as bars, since both
// are read with the index of the bar. Bars and line share one scale, so their heights can be
// compared directly.
void Page::Columns(const std::vector<std::string>& labels, const std::vector<std::uint64_t>& bars,
                   const std::vector<std::uint64_t>* line, const char* aria) {
  // In viewBox units, not pixels: the style stretches the drawing to the page. The margins leave a
  // plot of 896 by 200.
  const double width = 960, height = 240, left = 56, right = 8, top = 10, bottom = 30;
  const double plot_w = width - left - right, plot_h = height - top - bottom;
  // Starts at 1 so that a chart of zeros, or of nothing, does not divide by zero in y().
  std::uint64_t max = 1;
  for (std::uint64_t v : bars) max = std::max(max, v);
  if (line)
    for (std::uint64_t v : *line) max = std::max(max, v);
  const std::size_t n = std::max<std::size_t>(bars.size(), 1);
  const double step = plot_w / static_cast<double>(n);
  // Seven bars give a step of 128 and a gap of 19.2. At a step of 4 or less, from 224 bars on, the
  // gap is dropped and the bars touch.
  const double gap = step > 4 ? step * 0.15 : 0;
  // Tooltips cost a title element per bar, so they are left out above 1500 bars; the numbers are
  // then found in the table only.
  const bool titles = n <= 1500;
  // SVG's y grows downward, so the value is subtracted from the bottom of the plot: 0 lands at 210
  // and max at 10.
  auto y = [&](std::uint64_t v) {
    return top + plot_h - plot_h * static_cast<double>(v) / static_cast<double>(max);
  };
  // The viewBox repeats width and height from above and has to change together with them.
  Raw("<svg class=\"chart\" viewBox=\"0 0 960 240\" role=\"img\" aria-label=\"");
  Text(aria);
  Raw("\">");
  Raw("<line class=\"axis\" x1=\"" + Fixed(left) + "\" y1=\"" + Fixed(top + plot_h) + "\" x2=\"" +
      Fixed(width - right) + "\" y2=\"" + Fixed(top + plot_h) + "\"/>");
  for (std::uint64_t tick : {max, max / 2}) {
    // With a max of 1 the integer half is 0, which would put a second label on the base line's own
    // 0.
    if (tick == 0) continue;
    Raw("<line class=\"axis\" x1=\"" + Fixed(left) + "\" y1=\"" + Fixed(y(tick)) + "\" x2=\"" +
        Fixed(width - right) + "\" y2=\"" + Fixed(y(tick)) + "\"/>");
    Raw("<text x=\"" + Fixed(left - 4) + "\" y=\"" + Fixed(y(tick) + 4) +
        "\" text-anchor=\"end\">" + Number(tick) + "</text>");
  }
  Raw("<text x=\"" + Fixed(left - 4) + "\" y=\"" + Fixed(top + plot_h + 4) +
      "\" text-anchor=\"end\">0</text>");
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // An empty bucket keeps its place on the axis, because x comes from i, but gets no rectangle.
    if (bars[i] == 0) continue;
    const double x = left + step * static_cast<double>(i) + gap / 2;
    // Keeps a small count visible: 1 against a max of 1000 would be 0.2 units high and is drawn as
    // 1.
    const double h = std::max(top + plot_h - y(bars[i]), 1.0);
    // The width has a floor too: 2000 bars have a step of 0.448 and are drawn 0.5 wide,
    // overlapping slightly.
    Raw("<rect class=\"bar\" x=\"" + Fixed(x) + "\" y=\"" + Fixed(top + plot_h - h) +
        "\" width=\"" + Fixed(std::max(step - gap, 0.5)) + "\" height=\"" + Fixed(h) + "\">");
    if (titles) {
      Raw("<title>");
      Text(labels[i]);
      // The second number is read from the line at the same index. Without a line the tooltip is
      // the label and the bare number.
      Raw(": " + Number(bars[i]) +
          (line ? " connections, " + Number((*line)[i]) + " sources" : "") + "</title>");
    }
    Raw("</rect>");
  }
  if (line && !line->empty()) {
    Raw("<polyline class=\"line\" points=\"");
    for (std::size_t i = 0; i < line->size(); ++i) {
      // The half step puts each point over the middle of its bar.
      Raw(Fixed(left + step * (static_cast<double>(i) + 0.5)) + "," + Fixed(y((*line)[i])) + " ");
    }
    Raw("\"/>");
  }
  // With no bars the last mark wraps around to a huge index; the loop condition below keeps it
  // from being used.
  const std::size_t marks[] = {0, bars.size() / 2, bars.size() - 1};
  const char* anchors[] = {"start", "middle", "end"};
  for (std::size_t k = 0; k < 3 && !bars.empty(); ++k) {
    // With two bars the middle index is 1, the same as the last, and with one bar it is 0, the
    // same as the first, so the middle label would only repeat another.
    if (k == 1 && bars.size() < 3) continue;
    // The outer labels are anchored to the edges of the plot instead of their bars' centres, so
    // that long text grows inward and stays in the drawing.
    const double x = k == 0   ? left
                     : k == 2 ? width - right
                              : left + step * (static_cast<double>(marks[k]) + 0.5);
    Raw("<text x=\"" + Fixed(x) + "\" y=\"" + Fixed(height - 10) + "\" text-anchor=\"" +
        anchors[k] + "\">");
    Text(labels[marks[k]]);
    Raw("</text>");
  }
  Raw("</svg>\n");
}

// Draws the rows in the order given and does not sort them; a caller that wants the longest first
// must pass them so. labels must be at least as long as values.
void Page::Bars(const std::vector<std::string>& labels, const std::vector<std::uint64_t>& values,
                const char* aria) {
  // The left margin holds the labels and the right one the numbers, which leaves 720 units for the
  // longest bar.
  const double row = 20, left = 150, right = 90, width = 960;
  // Grows with the rows: five rows make 108 units. An empty list still gets the height of one row,
  // so the viewBox is never flat.
  const double height = row * static_cast<double>(std::max<std::size_t>(values.size(), 1)) + 8;
  std::uint64_t max = 1;
  for (std::uint64_t v : values) max = std::max(max, v);
  Raw("<svg class=\"chart\" viewBox=\"0 0 960 " + Fixed(height) + "\" role=\"img\" aria-label=\"");
  Text(aria);
  Raw("\">");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double y = 4 + row * static_cast<double>(i);
    // A value of 25 against a max of 100 is 180 units long. Unlike in Columns, a value of 0 is
    // still drawn, as a sliver one unit wide with its number beside it.
    const double w = std::max(
        (width - left - right) * static_cast<double>(values[i]) / static_cast<double>(max), 1.0);
    Raw("<text x=\"" + Fixed(left - 6) + "\" y=\"" + Fixed(y + 14) + "\" text-anchor=\"end\">");
    Text(labels[i]);
    Raw("</text><rect class=\"bar\" x=\"" + Fixed(left) + "\" y=\"" + Fixed(y + 3) + "\" width=\"" +
        Fixed(w) + "\" height=\"" + Fixed(row - 6) + "\"/><text x=\"" + Fixed(left + w + 6) +
        "\" y=\"" + Fixed(y + 14) + "\">" + Number(values[i]) + "</text>");
  }
  Raw("</svg>\n");
}

void Page::Header() {
  Raw("<header><h1>");
  Text(title_);
  Raw("</h1><dl class=\"meta\"><dt>Period</dt><dd>");
  // Either end of the period may be unknown on its own, so each of the four cases has its own
  // wording.
  if (d_.period_start && d_.period_end) {
    Text(FormatDateTime(*d_.period_start) + " to " + FormatDateTime(*d_.period_end));
  } else if (d_.period_start) {
    Text("from " + FormatDateTime(*d_.period_start));
  } else if (d_.period_end) {
    Text("until " + FormatDateTime(*d_.period_end));
  } else {
    Text("no records");
  }
  Raw(" <span class=\"note\">(the records' local time");
  if (info_.since || info_.until) Raw("; chosen with --since/--until");
  Raw(")</span></dd><dt>Sensors</dt><dd>");
  for (std::size_t i = 0; i < d_.sensors.size(); ++i) {
    if (i > 0) Raw(", ");
    Name(SensorName(d_.sensors[i].sensor));
  }
  if (d_.sensors.empty()) Raw("none seen");
  Raw("</dd><dt>Inputs</dt><dd>");
  // The list stops at kMaxInputsListed, and the line after the loop gives the number left out: 53
  // inputs show 50 and "and 3 more".
  for (std::size_t i = 0; i < info_.inputs.size() && i < kMaxInputsListed; ++i) {
    const InputSummary& in = info_.inputs[i];
    if (i > 0) Raw("<br>");
    Raw("<code>");
    Name(Shorten(in.name, kMaxInputName));
    Raw("</code> (");
    Text(KindName(in.kind));
    Raw("): " + Number(in.records) + " records, " + Number(in.skipped) + " bytes skipped");
  }
  if (info_.inputs.size() > kMaxInputsListed) {
    Raw("<br>and " + Number(info_.inputs.size() - kMaxInputsListed) + " more");
  }
  // Summed over the whole list of inputs, including those beyond the listing limit, so it can
  // exceed the sum of the figures shown above it.
  std::uint64_t skipped = 0;
  for (const InputSummary& in : info_.inputs) skipped += in.skipped;
  Raw("</dd><dt>Skipped</dt><dd>" + Number(skipped) + " bytes that form no record");
  if (d_.outside_period > 0) Raw("; " + Number(d_.outside_period) + " records outside the period");
  Raw("</dd><dt>Made</dt><dd>");
  Text(info_.made_at);
  Raw(" by varnholt-report</dd></dl></header>\n");
}

void Page::Totals() {
  Raw("<section id=\"totals\"><h2>Totals</h2><div class=\"totals\">");
  // Writes value and kind as they are, so a caller must escape text before passing it as value.
  // kind is a piece of the b tag and starts with its own space.
  auto total = [&](const std::string& value, const char* what, const char* kind = "") {
    Raw(std::string("<div class=\"total\"><b") + kind + ">" + value + "</b><span>");
    Text(what);
    Raw("</span></div>");
  };
  total(Number(d_.connections), "connections");
  total(Number(d_.disconnects), "visitors who left first");
  total(Number(d_.sources), "distinct sources");
  total(Number(d_.networks), "distinct /24 networks");
  total(Number(d_.ports), "ports probed");
  if (d_.busiest_hour) {
    // Escaped here because the tile takes its value raw.
    std::string hour;
    AppendHtmlEscaped(FormatMinute(*d_.busiest_hour), hour);
    // The temporary string behind c_str() lives until the whole call has returned, which is long
    // enough because total only copies from it.
    total(hour,
          ("busiest hour: " + std::to_string(d_.busiest_hour_connections) + " connections").c_str(),
          " class=\"when\"");
  }
  Raw("</div>\n");
  TableHead({{"figure", false}, {"value", true}});
  // The same contract as the tiles: the name is escaped here, the value is not.
  auto row = [&](const char* name, const std::string& value) {
    Raw("<tr><td>");
    Text(name);
    Raw("</td><td class=\"n\">" + value + "</td></tr>\n");
  };
  row("connections", Number(d_.connections));
  // Which visits get a disconnect record is told once, in varnholt(8).
  row("visitors who left first (disconnect records; which visits get one: varnholt(8), LOG.LOG)",
      Number(d_.disconnects));
  row("distinct sources", Number(d_.sources));
  row("distinct /24 networks", Number(d_.networks));
  row("ports probed", Number(d_.ports));
  if (d_.busiest_hour) {
    std::string v;
    AppendHtmlEscaped(FormatMinute(*d_.busiest_hour) + ", " +
                          std::to_string(d_.busiest_hour_connections) + " connections",
                      v);
    row("busiest hour", v);
  }
  Raw("</tbody></table></section>\n");
}

void Page::Timeline() {
  Raw("<section id=\"timeline\"><h2>When the visits came</h2><p class=\"note\">Connections and "
      "distinct "
      "sources per ");
  Raw(BucketName(d_.bucket));
  Raw(".</p><p class=\"legend\"><span><i style=\"background:var(--conn)\"></i>connections</span>"
      "<span><i style=\"background:var(--src)\"></i>distinct sources</span></p>");
  // Three lists with one index per timeline row. The chart and the table are both made from them,
  // so they cannot show different numbers.
  std::vector<std::string> labels;
  std::vector<std::uint64_t> conns, srcs;
  for (const TimelineRow& r : d_.timeline) {
    labels.push_back(BucketLabel(d_.bucket, r.start));
    conns.push_back(r.connections);
    srcs.push_back(r.sources);
  }
  Raw("<figure>");
  Columns(labels, conns, &srcs, "Connections and distinct sources over time");
  Raw("<div class=\"numbers\">");
  TableHead({{BucketName(d_.bucket), false}, {"connections", true}, {"distinct sources", true}});
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // The label goes in unescaped here; it is made from the bucket and its start time, not from
    // text in the input.
    Raw("<tr><td>" + labels[i] + "</td><td class=\"n\">" + Number(conns[i]) +
        "</td><td class=\"n\">" + Number(srcs[i]) + "</td></tr>\n");
  }
  Raw("</tbody></table></div></figure></section>\n");
}

void Page::HeatMap() {
  Raw("<section id=\"heatmap\"><h2>Hour of day and day of the week</h2><p "
      "class=\"note\">Connections; "
      "darker is more.</p><figure>");
  // Starts at 1 so that the shade below has a divisor even when the cells are all zero.
  std::uint64_t max = 1;
  for (const auto& day : d_.heat)
    for (std::uint64_t v : day) max = std::max(max, v);
  // 24 columns of 37 after a margin of 40 end at 928, and 7 rows of 24 below a margin of 18 end at
  // 186, both inside the 940 by 196 viewBox. A change to a cell size needs a new viewBox.
  const double left = 40, top = 18, cell_w = 37, cell_h = 24;
  Raw("<svg class=\"chart\" viewBox=\"0 0 940 196\" role=\"img\" aria-label=\"Connections by hour "
      "of day and "
      "day of the week\">");
  for (int h = 0; h < 24; h += 3) {
    Raw("<text x=\"" + Fixed(left + cell_w * h + cell_w / 2) +
        "\" y=\"12\" text-anchor=\"middle\">" + std::to_string(h) + ":00</text>");
  }
  for (std::size_t day = 0; day < 7; ++day) {
    const double y = top + cell_h * static_cast<double>(day);
    Raw("<text x=\"0\" y=\"" + Fixed(y + 16) + "\">" + kDays[day] + "</text>");
    for (std::size_t h = 0; h < 24; ++h) {
      const std::uint64_t v = d_.heat[day][h];
      // An hour with no connections is nearly blank at 4 %, and any count at all starts from 15 %,
      // so one visit stands out from none even beside a very large max. Half of max gives 0.15 +
      // 0.425, written as 57.5%.
      const double shade =
          v == 0 ? 0.04 : 0.15 + 0.85 * static_cast<double>(v) / static_cast<double>(max);
      Raw("<rect x=\"" + Fixed(left + cell_w * static_cast<double>(h)) + "\" y=\"" + Fixed(y) +
          "\" width=\"" + Fixed(cell_w - 2) + "\" height=\"" + Fixed(cell_h - 2) +
          "\" fill=\"#2f6db5\" fill-opacity=\"" + Fixed(shade * 100).append("%") + "\"><title>" +
          kDays[day] + " " + std::to_string(h) + ":00: " + Number(v) + "</title></rect>");
    }
  }
  // Written by hand because the corner cell is empty and the rows begin with a heading cell. It
  // repeats the map's numbers for readers who cannot use shades or tooltips.
  Raw("</svg><div class=\"numbers\"><table><thead><tr><th></th>");
  for (int h = 0; h < 24; ++h) Raw("<th class=\"n\">" + std::to_string(h) + "</th>");
  Raw("</tr></thead><tbody>\n");
  for (std::size_t day = 0; day < 7; ++day) {
    Raw(std::string("<tr><th>") + kDays[day] + "</th>");
    for (std::uint64_t v : d_.heat[day]) Raw("<td class=\"n\">" + Number(v) + "</td>");
    Raw("</tr>\n");
  }
  Raw("</tbody></table></div></figure></section>\n");
}

void Page::Ports() {
  Raw("<section id=\"ports\"><h2>Ports</h2><p class=\"note\">Connections per port");
  // In other_ports the port field is no port number: it holds how many ports were left out of the
  // top list, and 0 means that none were.
  if (d_.other_ports.port > 0) Raw(", the " + std::to_string(d_.ports_top.size()) + " busiest");
  Raw(".</p><figure>");
  ConnectionBars(
      d_.ports_top, [](const PortRow& p) { return "port " + std::to_string(p.port); },
      "Connections per port");
  TableHead({{"port", true}, {"connections", true}, {"distinct sources", true}});
  for (const PortRow& p : d_.ports_top) {
    Raw("<tr><td class=\"n\">" + std::to_string(p.port) + "</td><td class=\"n\">" +
        Number(p.connections) + "</td><td class=\"n\">" + Number(p.sources) + "</td></tr>\n");
  }
  if (d_.other_ports.port > 0) {
    // These sources are a sum over ports, so one source that reached two of the ports counts
    // twice; the cell says so, since the other rows count distinct sources.
    Raw("<tr><td>" + Number(d_.other_ports.port) + " other ports</td><td class=\"n\">" +
        Number(d_.other_ports.connections) + "</td><td class=\"n\">" +
        Number(d_.other_ports.sources) + " (counted per port)</td></tr>\n");
  }
  Raw("</tbody></table></figure></section>\n");
}

// Leaves its section element open, because the /24 networks belong to the same section. Networks
// has to be called right after it to close it.
void Page::Sources() {
  Raw("<section id=\"sources\"><h2>Who keeps coming back</h2><p class=\"note\">The " +
      std::to_string(d_.top_sources.size()) + " sources with the most connections.</p><figure>");
  ConnectionBars(
      d_.top_sources, [](const SourceRow& s) { return Address(s.address); },
      "Connections of the busiest sources");
  TableHead({{"source", false},
             {"connections", true},
             {"first seen", false},
             {"last seen", false},
             {"ports", true},
             {"first ports", false},
             {"sensors", false},
             {"behaviour", false}});
  for (const SourceRow& s : d_.top_sources) {
    // The port total and the list of ports are separate figures: the column of first ports need
    // not name as many ports as the total counts.
    Raw("<tr><td>" + Address(s.address) + "</td><td class=\"n\">" + Number(s.connections) +
        "</td><td>" + FormatDateTime(s.first) + "</td><td>" + FormatDateTime(s.last) +
        "</td><td class=\"n\">" + Number(s.port_count) + "</td><td>");
    for (std::size_t i = 0; i < s.ports.size(); ++i)
      Raw((i > 0 ? ", " : "") + std::to_string(s.ports[i]));
    Raw("</td><td>");
    // A source seen by five sensors shows three names and "and 2 more".
    for (std::size_t i = 0; i < s.sensors.size() && i < kSensorsPerSource; ++i) {
      if (i > 0) Raw(", ");
      Name(SensorName(s.sensors[i]));
    }
    if (s.sensors.size() > kSensorsPerSource)
      Raw(" and " + std::to_string(s.sensors.size() - kSensorsPerSource) + " more");
    Raw(std::string("</td><td>") + BehaviourName(s.behaviour) + "</td></tr>\n");
  }
  Raw("</tbody></table></figure>\n");
}

// Has no section tag of its own at the start and closes the one that Sources opened.
void Page::Networks() {
  Raw("<h3>/24 networks</h3><figure>");
  ConnectionBars(
      d_.top_networks, [](const NetworkRow& n) { return Network(n.network); },
      "Connections of the busiest /24 networks");
  TableHead({{"network", false}, {"connections", true}, {"distinct sources", true}});
  for (const NetworkRow& n : d_.top_networks) {
    Raw("<tr><td>" + Network(n.network) + "</td><td class=\"n\">" + Number(n.connections) +
        "</td><td class=\"n\">" + Number(n.sources) + "</td></tr>\n");
  }
  Raw("</tbody></table></figure></section>\n");
}

void Page::Behaviours() {
  // The thresholds in the text are printed from the constants themselves, so the explanation
  // follows when one of them is changed.
  Raw("<section id=\"behaviour\"><h2>Scanned many ports, or hammered one</h2><p "
      "class=\"note\"><b>Scanners</b>: "
      "sources that touched " +
      std::to_string(kScanPorts) + " or more distinct ports within " + std::to_string(kScanWindow) +
      " s. <b>Repeaters</b>: sources that made " + std::to_string(kRepeatConnections) +
      " or more connections to one port (a source that is both counts "
      "as a scanner). <b>Others</b>: the rest.</p><figure>");
  const std::vector<std::string> labels = {"scanners", "repeaters", "others"};
  // Same order as labels; the table below pairs the two by index.
  const BehaviourRow* rows[] = {&d_.scanners, &d_.repeaters, &d_.others};
  Bars(labels, {d_.scanners.sources, d_.repeaters.sources, d_.others.sources},
       "Sources by behaviour");
  TableHead({{"behaviour", false},
             {"sources", true},
             {"connections", true},
             {"share of connections", true}});
  for (std::size_t i = 0; i < 3; ++i) {
    // The chart shows sources only, while the share here is of connections: a group with few
    // sources can still have most of the traffic.
    Raw("<tr><td>" + labels[i] + "</td><td class=\"n\">" + Number(rows[i]->sources) +
        "</td><td class=\"n\">" + Number(rows[i]->connections) + "</td><td class=\"n\">" +
        Percent(rows[i]->connections, d_.connections) + "</td></tr>\n");
  }
  Raw("</tbody></table></figure></section>\n");
}

void Page::NewSources() {
  Raw("<section id=\"new-sources\"><h2>New sources per ");
  Raw(BucketName(d_.new_sources_bucket));
  Raw("</h2><p class=\"note\">Sources counted in the ");
  Raw(BucketName(d_.new_sources_bucket));
  Raw(" of their first connection in the period.</p><figure>");
  // Drawn over every bucket of the period; the table lists those with new sources.
  std::vector<std::string> labels;
  std::vector<std::uint64_t> values;
  const Bucket b = d_.new_sources_bucket;
  // Both ends of the period must be set, since an empty optional may not be dereferenced. Render
  // calls this only when there are connections.
  const std::int64_t from = BucketOf(b, *d_.period_start), to = BucketOf(b, *d_.period_end);
  std::size_t k = 0;
  for (std::int64_t i = from; i <= to; ++i) {
    const LocalSeconds start = BucketStart(b, i);
    labels.push_back(BucketLabel(b, start));
    std::uint64_t v = 0;
    // Walks the rows and the buckets side by side, which needs new_sources in ascending order of
    // start. Rows for days 10 and 12 in a period of days 10 to 13 give their counts at 10 and 12
    // and 0 at 11 and 13. A row that starts before the current bucket is passed over, so that it
    // cannot hold up the ones after it.
    while (k < d_.new_sources.size() && d_.new_sources[k].start <= start) {
      if (d_.new_sources[k].start == start) v = d_.new_sources[k].sources;
      ++k;
    }
    values.push_back(v);
  }
  Columns(labels, values, nullptr, "New sources over time");
  TableHead({{BucketName(b), false}, {"new sources", true}});
  for (const TimelineRow& r : d_.new_sources) {
    Raw("<tr><td>" + BucketLabel(b, r.start) + "</td><td class=\"n\">" + Number(r.sources) +
        "</td></tr>\n");
  }
  Raw("</tbody></table></figure></section>\n");
}

void Page::Sensors() {
  Raw("<section id=\"sensors\"><h2>Per sensor</h2><figure>");
  // The chart cuts names at 24 bytes because its labels have only a margin of 150 units; the table
  // below has room for the longer form. No bdi is used in the chart, as that is an HTML element
  // and not an SVG one.
  ConnectionBars(
      d_.sensors, [this](const SensorRow& s) { return Shorten(sensors_.Name(s.sensor), 24); },
      "Connections per sensor");
  TableHead({{"sensor", false},
             {"connections", true},
             {"left first", true},
             {"distinct sources", true},
             {"first record", false},
             {"last record", false}});
  for (const SensorRow& s : d_.sensors) {
    Raw("<tr><td>");
    Name(SensorName(s.sensor));
    Raw("</td><td class=\"n\">" + Number(s.connections) + "</td><td class=\"n\">" +
        Number(s.disconnects) + "</td><td class=\"n\">" + Number(s.sources) + "</td><td>" +
        FormatDateTime(s.first) + "</td><td>" + FormatDateTime(s.last) + "</td></tr>\n");
  }
  Raw("</tbody></table></figure></section>\n");
}

void Page::Scans() {
  const ScanData& sc = d_.scans;
  Raw("<section id=\"scans\"><h2>Scans (unverified sources)</h2><p class=\"note\">Records of "
      "the scan watcher (varnholt-scan): half-open and stealth probes that completed no "
      "handshake. <b>Their sources are unverified</b>: anyone can forge them. They are counted "
      "here only, never as connections or sources above, and they feed no ban.</p>");
  TableHead({{"figure", false}, {"value", true}});
  auto row = [&](const char* name, const std::string& value) {
    Raw("<tr><td>");
    Text(name);
    Raw("</td><td class=\"n\">" + value + "</td></tr>\n");
  };
  row("scan records", Number(sc.records));
  row("probes", Number(sc.probes));
  row("distinct scanning sources (unverified)", Number(sc.sources));
  row("ports probed by scans", Number(sc.ports));
  row("overflow records (sources merged under a flood, listed under no address)",
      Number(sc.overflow_records));
  row("sources merged into them", Number(sc.overflow_sources));
  row("their probes", Number(sc.overflow_probes));
  // Three figures share this row, with the sources first to match its name. It is left out when
  // there are no noise records.
  if (sc.noise_records > 0) {
    row("background noise (sources below the scan threshold, in no figure above): sources",
        Number(sc.noise_sources) + " in " + Number(sc.noise_records) + " records, " +
            Number(sc.noise_probes) + " probes");
  }
  Raw("</tbody></table>\n<h3>Kinds</h3>");
  TableHead({{"kind", false}, {"records", true}});
  // The position in kinds is also the position in kScanKindNames, so the two must keep the same
  // order and length. Kinds that were not seen are skipped.
  for (std::size_t k = 0; k < sc.kinds.size(); ++k) {
    if (sc.kinds[k] == 0) continue;
    Raw("<tr><td>");
    Text(records::kScanKindNames[k]);
    Raw("</td><td class=\"n\">" + Number(sc.kinds[k]) + "</td></tr>\n");
  }
  Raw("</tbody></table>\n<h3>Most-probed ports</h3>");
  TableHead({{"port", true}, {"scan records", true}});
  for (std::size_t i = 0; i < sc.ports_top.size() && i < ScanTally::kPortsShown; ++i) {
    Raw("<tr><td class=\"n\">" + std::to_string(sc.ports_top[i].port) + "</td><td class=\"n\">" +
        Number(sc.ports_top[i].records) + "</td></tr>\n");
  }
  Raw("</tbody></table>\n<h3>Top scanning sources (unverified)</h3>");
  TableHead({{"source", false},
             {"records", true},
             {"probes", true},
             {"kinds", false},
             {"ports", false},
             {"first probe", false},
             {"last probe", false},
             {"sensors", false}});
  for (std::size_t i = 0; i < sc.top_sources.size() && i < ScanTally::kSourcesShown; ++i) {
    const ScanSourceRow& s = sc.top_sources[i];
    Raw("<tr><td>" + Address(s.address) + "</td><td class=\"n\">" + Number(s.records) +
        "</td><td class=\"n\">" + Number(s.probes) + "</td><td>" + KindsText(s.kinds) +
        "</td><td>" + RangesText(s.ports));
    // A cut list makes the port count a lower bound, so both the list and the number say so, as in
    // "20-22, 80 and more (4 or more)".
    if (s.ports_cut) Raw(" and more");
    Raw(" (" + Number(s.port_count) + (s.ports_cut ? " or more" : "") + ")</td><td>" +
        FormatDateTime(s.first) + "</td><td>" + FormatDateTime(s.last) + "</td><td>");
    for (std::size_t j = 0; j < s.sensors.size() && j < kSensorsPerSource; ++j) {
      if (j > 0) Raw(", ");
      Name(SensorName(s.sensors[j]));
    }
    if (s.sensors.size() > kSensorsPerSource)
      Raw(" and " + std::to_string(s.sensors.size() - kSensorsPerSource) + " more");
    Raw("</td></tr>\n");
  }
  Raw("</tbody></table></section>\n");
}

// Writes the figures as JSON, with raw numbers instead of grouped digits. It runs for a page
// without visits too, so nothing here may count on a period or a busiest hour being set.
void Page::DataBlock() {
  using nlohmann::json;
  json j;
  j["connections"] = d_.connections;
  j["disconnects"] = d_.disconnects;
  j["sources"] = d_.sources;
  j["networks"] = d_.networks;
  j["ports"] = d_.ports;
  j["outside_period"] = d_.outside_period;
  // An array of start and end, in which an unknown end is null, so that the places keep their
  // meaning.
  j["period"] = {d_.period_start ? json(FormatDateTime(*d_.period_start)) : json(nullptr),
                 d_.period_end ? json(FormatDateTime(*d_.period_end)) : json(nullptr)};
  j["busiest_hour"] = d_.busiest_hour
                          ? json({FormatMinute(*d_.busiest_hour), d_.busiest_hour_connections})
                          : json(nullptr);
  j["bucket"] = BucketName(d_.bucket);
  // Made an array before the loop, as are the other lists: an untouched json value is null, and a
  // list without rows would otherwise be written as null instead of [].
  json& timeline = j["timeline"] = json::array();
  for (const TimelineRow& r : d_.timeline) {
    timeline.push_back({BucketLabel(d_.bucket, r.start), r.connections, r.sources});
  }
  j["heat"] = d_.heat;
  json& ports = j["port_rows"] = json::array();
  for (const PortRow& p : d_.ports_top) ports.push_back({p.port, p.connections, p.sources});
  // The number of remaining ports comes first, then their connections. The sum of their sources is
  // left out, so the per-port counting needs no explanation here.
  j["other_ports"] = {d_.other_ports.port, d_.other_ports.connections};
  // A source's sensors by their place in "sensors": each name is written
  // once, not once for every source that it saw.
  std::array<std::size_t, SensorNames::kMaxNamed + 1> place{};
  // A place stays 0 for a sensor that is not in the list, which reads the same as the first
  // sensor. So each sensor that a top source names must have a row in d_.sensors.
  for (std::size_t i = 0; i < d_.sensors.size(); ++i) place[d_.sensors[i].sensor] = i;
  json& sources = j["top_sources"] = json::array();
  for (const SourceRow& s : d_.top_sources) {
    json names = json::array();
    // Despite its name, this list holds numbers: positions in the "sensors" array written further
    // down.
    for (std::uint16_t i : s.sensors) names.push_back(place[i]);
    sources.push_back({{"address", Address(s.address)},
                       {"connections", s.connections},
                       {"first", FormatDateTime(s.first)},
                       {"last", FormatDateTime(s.last)},
                       {"port_count", s.port_count},
                       {"ports", s.ports},
                       {"sensors", names},
                       {"behaviour", BehaviourName(s.behaviour)}});
  }
  json& networks = j["top_networks"] = json::array();
  for (const NetworkRow& n : d_.top_networks)
    networks.push_back({Network(n.network), n.connections, n.sources});
  // Each pair of a string and a value becomes a key of an object, while the inner pairs of two
  // numbers become arrays of sources and connections.
  j["behaviour"] = {{"scanners", {d_.scanners.sources, d_.scanners.connections}},
                    {"repeaters", {d_.repeaters.sources, d_.repeaters.connections}},
                    {"others", {d_.others.sources, d_.others.connections}}};
  j["new_sources_bucket"] = BucketName(d_.new_sources_bucket);
  json& fresh = j["new_sources"] = json::array();
  for (const TimelineRow& r : d_.new_sources)
    fresh.push_back({BucketLabel(d_.new_sources_bucket, r.start), r.sources});
  json& sensors = j["sensors"] = json::array();
  for (const SensorRow& s : d_.sensors) {
    sensors.push_back({{"name", SensorName(s.sensor)},
                       {"connections", s.connections},
                       {"disconnects", s.disconnects},
                       {"sources", s.sources}});
  }
  {
    const ScanData& sc = d_.scans;
    // Made an object at once, so that it is written as {} when no kind was seen.
    json kinds = json::object();
    for (std::size_t k = 0; k < sc.kinds.size(); ++k) {
      if (sc.kinds[k] > 0) kinds[std::string(records::kScanKindNames[k])] = sc.kinds[k];
    }
    json scan_ports = json::array();
    for (std::size_t i = 0; i < sc.ports_top.size() && i < ScanTally::kPortsShown; ++i)
      scan_ports.push_back({sc.ports_top[i].port, sc.ports_top[i].records});
    json scan_sources = json::array();
    for (std::size_t i = 0; i < sc.top_sources.size() && i < ScanTally::kSourcesShown; ++i) {
      const ScanSourceRow& s = sc.top_sources[i];
      // Names, not places in "sensors": a scan's sensor may have no visits.
      json names = json::array();
      for (std::size_t k = 0; k < s.sensors.size() && k < kSensorsPerSource; ++k)
        names.push_back(SensorName(s.sensors[k]));
      json kind_names = json::array();
      for (std::size_t k = 0; k < records::kScanKindCount; ++k) {
        // kinds is a bit set with bit k standing for name k: a value of 5 has bits 0 and 2 and
        // gives the first and third names.
        if (s.kinds & (1u << k)) kind_names.push_back(records::kScanKindNames[k]);
      }
      // The sensor names stop at kSensorsPerSource, so sensor_count carries the full number;
      // ports_cut does the same duty for the ports.
      scan_sources.push_back({{"address", Address(s.address)},
                              {"records", s.records},
                              {"probes", s.probes},
                              {"kinds", kind_names},
                              {"ports", RangesText(s.ports)},
                              {"port_count", s.port_count},
                              {"ports_cut", s.ports_cut},
                              {"first", FormatDateTime(s.first)},
                              {"last", FormatDateTime(s.last)},
                              {"sensors", names},
                              {"sensor_count", s.sensors.size()}});
    }
    // "verified" is a constant false: it tells a program what the heading of the scan section
    // tells a reader.
    j["scans"] = {{"verified", false},
                  {"records", sc.records},
                  {"probes", sc.probes},
                  {"sources", sc.sources},
                  {"ports", sc.ports},
                  {"overflow",
                   {{"records", sc.overflow_records},
                    {"sources", sc.overflow_sources},
                    {"probes", sc.overflow_probes}}},
                  {"noise",
                   {{"records", sc.noise_records},
                    {"sources", sc.noise_sources},
                    {"probes", sc.noise_probes}}},
                  {"kinds", kinds},
                  {"port_rows", scan_ports},
                  {"top_sources", scan_sources}};
  }
  json& inputs = j["inputs"] = json::array();
  // Cut at the same limit as the list in the header, but without a note of how many were left out.
  for (std::size_t i = 0; i < info_.inputs.size() && i < kMaxInputsListed; ++i) {
    const InputSummary& in = info_.inputs[i];
    inputs.push_back({{"name", Shorten(in.name, kMaxInputName)},
                      {"kind", KindName(in.kind)},
                      {"records", in.records},
                      {"skipped_bytes", in.skipped}});
  }
  // Compact output with UTF-8 kept as it is. Names may hold bytes that are not valid UTF-8, on
  // which the default handler throws; replace puts U+FFFD in their place, so the page still gets
  // written.
  const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  // Inside a script element only "</script" or "<!--" could end or bend it:
  // no < > & is left as it is.
  Raw("<script type=\"application/json\" id=\"report-data\">");
  for (char c : text) {
    switch (c) {
      case '<':
        Raw("\\u003c");
        break;
      case '>':
        Raw("\\u003e");
        break;
      case '&':
        Raw("\\u0026");
        break;
      default:
        out_.push_back(c);
    }
  }
  Raw("</script>\n");
}

std::string Page::Render() {
  // Only a first guess that saves regrowing the buffer; a longer page still fits.
  out_.reserve(256 * 1024);
  Raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<meta "
      "http-equiv=\"Content-Security-Policy\" content=\"");
  // The policy goes into an attribute in double quotes, so it may hold single quotes but no double
  // ones. It stands ahead of the style element because a policy in a meta element covers only what
  // comes after it.
  Raw(kPolicy);
  Raw("\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
  Text(title_);
  Raw("</title>\n<style>");
  Raw(kStyle);
  Raw("</style>\n</head><body>\n");
  Header();
  Totals();
  // The sections in the other branch rely on this test: NewSources, for one, reads both ends of
  // the period without checking them.
  if (d_.connections == 0) {
    Raw("<p class=\"empty\" id=\"no-visits\">There were no visits in this period.</p>\n");
  } else {
    Timeline();
    HeatMap();
    Ports();
    Sources();
    Networks();
    Behaviours();
    NewSources();
    // For a single sensor the table would mostly repeat the totals.
    if (d_.sensors.size() > 1) Sensors();
  }
  // Kept outside the test for visits, because a period can have scans and no connections.
  if (d_.scans.records > 0) Scans();
  DataBlock();
  Raw("</body></html>\n");
  // A member is not moved from by itself on return, so without std::move the whole page would be
  // copied. The buffer is not to be used afterwards.
  return std::move(out_);
}

}  // namespace

namespace {

// The two quote characters are here because escaped text is also put into attribute values, where
// a quote would end the value.
constexpr records::EscapeTable kHtmlEscapes = records::MakeEscapeTable(
    {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}});

}  // namespace

// Adds to the end of out and keeps what is there, so a caller can build a longer text piece by
// piece.
void AppendHtmlEscaped(std::string_view text, std::string& out) {
  records::AppendEscaped(text, kHtmlEscapes, out);
}

std::string Shorten(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Steps back from the limit while the first byte to be dropped is a UTF-8 continuation byte, so
  // no character is split. With bytes 61 C3 A9 62 and a limit of 2, the cut moves from A9 to C3
  // and leaves "a" and the ellipsis. The result can be three bytes longer than max_bytes.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xe2\x80\xa6";
}

// The Page lives only for this call and the returned string is independent of it, so the arguments
// need not outlast the call.
std::string RenderPage(const ReportData& data, const SensorNames& sensors, const PageInfo& info) {
  return Page(data, sensors, info).Render();
}

}  // namespace varnholt::report
