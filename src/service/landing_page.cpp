/*
 * Fills an HTML template at set-up and answers requests for "/" from the stored text.
 * NewLandingPage gathers the values, renderPage builds the link list and then the page around it,
 * and the handler keeps the result behind shared pointers. With a `live` function, a marker
 * rendered in the status place shows where to cut the page in two, and each request joins the
 * halves around that function's fresh output.
 */
#include "service/landing_page.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "service/landing_page_style.h"

namespace quellmark::service {
namespace {

constexpr std::string_view kPageTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <link rel="icon" type="image/x-icon" href="/favicon.ico">
  <title>{{name}}</title>
  <style>
{{css}}
  </style>
</head>
<body>
  <h1>{{name}}</h1>
  <ul>
{{links}}  </ul>
{{status}}  <p class="version">Version: {{version}}</p>
</body>
</html>
)html";

// The closing newline belongs to the item, since {{links}} stands directly before the list's end
// tag in the page template.
constexpr std::string_view kLinkTemplate = R"html(    <li><a href="{{address}}">{{text}}</a></li>
)html";

struct Slot {
  std::string_view marker;
  std::string_view value;
};

// Replaces each marker in `text` by its value in one pass, so a value that happens to
// contain a marker is inserted as it is rather than expanded.
std::string fillTemplate(std::string_view text, std::initializer_list<Slot> slots) {
  std::string out;
  for (;;) {
    const Slot* next = nullptr;
    std::size_t nextAt = std::string_view::npos;
    for (const Slot& slot : slots) {
      const std::size_t at = text.find(slot.marker);
      // The earliest marker wins, whatever the order of the slots. An absent marker gives npos,
      // which is never below nextAt, so once none is left `next` stays null and substr(0, npos)
      // copies the whole rest.
      if (at < nextAt) {
        next = &slot;
        nextAt = at;
      }
    }
    out.append(text.substr(0, nextAt));
    if (next == nullptr) return out;
    out.append(next->value);
    // The search goes on behind the marker in the template; the inserted value is already in `out`
    // and is not looked at again.
    text.remove_prefix(nextAt + next->marker.size());
  }
}

std::string renderPage(const LandingPageConfig& config) {
  std::string links;
  for (const LandingPageLinks& link : config.Links) {
    links += fillTemplate(kLinkTemplate, {{"{{address}}", link.Address}, {"{{text}}", link.Text}});
  }
  return fillTemplate(kPageTemplate, {{"{{css}}", config.CSS},
                                      {"{{name}}", config.Name},
                                      {"{{links}}", links},
                                      {"{{status}}", config.Status},
                                      {"{{version}}", config.Version}});
}

// Where a live page's part made on each request goes; no value of a page holds it.
constexpr std::string_view kLiveMarker = "\x01live\x01";

}  // namespace

Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links, std::string version,
                                          std::function<std::string()> live) {
  LandingPageConfig config{
      .CSS = css.empty() ? std::string(kLandingPageStyle) : std::move(css),
      .Name = std::move(name),
      .Links = std::move(links),
      .Status = live ? std::string(kLiveMarker) : std::string(),
      .Version = std::move(version),
  };
  std::string page = renderPage(config);
  if (!live) return LandingPageHandler(std::move(page));
  // The first match is the cut, so a marker inside the CSS or the name would split the page too
  // early.
  const std::size_t at = page.find(kLiveMarker);
  return LandingPageHandler(page.substr(0, at), page.substr(at + kLiveMarker.size()),
                            std::move(live));
}

void LandingPageHandler::ServeHTTP(const http::Request& request, http::Response& response) const {
  if (request.path != "/") {
    http::ReplyError(response, 404, "404 page not found");
    return;
  }
  response.status = 200;
  response.SetHeader("Content-Type", "text/html; charset=UTF-8");
  if (!live_) {
    // A fixed page is lent to the response without a copy; a live one is assembled in the
    // response's own body.
    response.static_body = *landingPage_;
    return;
  }
  response.body = *landingPage_;
  response.body += live_();
  response.body += *pageEnd_;
}

}  // namespace quellmark::service
