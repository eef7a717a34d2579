/*
 * Renders probe results as an HTML fragment: a style element, a heading, then one table row per
 * status in the order given, or a single paragraph when there are none. Status text passes through
 * cell, which escapes it for HTML; the link column is built separately because its values need
 * query escaping first.
 */
#include "service/status_table.h"

#include <cmath>

#include "base/format.h"
#include "http/html_escape.h"
#include "http/url_path.h"

namespace quellmark::service {
namespace {

// A narrow screen scrolls the table sideways rather than squeezing its columns.
constexpr std::string_view kTableStyle = R"css(  <style>
    .targets { overflow-x: auto; margin: 1em auto; max-width: 100%; }
    .targets table { border-collapse: collapse; margin: 0 auto; }
    .targets th, .targets td { padding: 0.3em 0.6em; text-align: left; white-space: nowrap; }
    .targets tr.failed td { font-weight: bold; }
  </style>
)css";

std::string utcText(std::time_t time) {
  // gmtime_r fills this local value, whereas gmtime would return storage shared between threads.
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return std::string(text, length);
}

std::string cell(std::string_view text) { return "<td>" + http::HTMLEscape(text) + "</td>"; }

}  // namespace

std::string RenderStatusTable(const std::vector<metrics::TargetStatus>& statuses, std::time_t now) {
  std::string out(kTableStyle);
  out += "  <h2>Targets</h2>\n";
  if (statuses.empty()) return out + "  <p>No target has been probed yet.</p>\n";
  out +=
      "  <div class=\"targets\">\n  <table>\n    <tr><th>Name</th><th>Target</th><th>Module</th>"
      "<th>Outcome</th><th>Certificate</th><th>Days left</th><th>TLS version</th><th>Failure "
      "stage</th>"
      "<th>Failure reason</th><th>Last probe</th><th>Story</th></tr>\n";
  for (const metrics::TargetStatus& status : statuses) {
    out += status.success ? "    <tr>" : "    <tr class=\"failed\">";
    // Each address of a module that probes them all is a row of its own.
    const std::string& address = status.key.address;
    out += cell(status.name);
    out += cell(address.empty() ? status.key.target : status.key.target + " (" + address + ")");
    out += cell(status.key.module);
    out += cell(status.success ? "success" : "failure");
    out += cell(status.subject_cn);
    // Rounding down keeps an expired certificate negative: one hour past expiry is -3600 / 86400,
    // about -0.04, and shows as -1, where truncation would show 0. With 36 hours left it shows 1.
    // Without an expiry time the cell stays empty.
    out +=
        cell(status.first_not_after
                 ? Sprintf("%d", static_cast<std::int64_t>(std::floor(
                                     static_cast<double>(*status.first_not_after - now) / 86400)))
                 : "");
    out += cell(status.tls_version);
    out += cell(status.failure ? status.failure->stage : "");
    out += cell(status.failure ? status.failure->reason : "");
    // Zero stands for no probe time and must not be printed as a date in 1970.
    out += cell(status.probed_at != 0 ? utcText(status.probed_at) : "");
    // The empty cell keeps the row as wide as the header.
    if (!status.probe_repeats_sweep) {
      out += "<td></td></tr>\n";
      continue;
    }
    // Query escaping stops an & or = inside a module or target from splitting the query; the HTML
    // escaping below then covers the separators for the href attribute.
    const std::string story = "/probe?module=" + http::QueryEscape(status.key.module) +
                              "&target=" + http::QueryEscape(status.key.target) + "&debug=true";
    out += "<td><a href=\"" + http::HTMLEscape(story) + "\">debug</a></td></tr>\n";
  }
  return out + "  </table>\n  </div>\n";
}

}  // namespace quellmark::service
