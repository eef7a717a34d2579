// The HTML landing page served at "/".
#ifndef QUELLMARK_SERVICE_LANDING_PAGE_H_
#define QUELLMARK_SERVICE_LANDING_PAGE_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/http_message.h"

namespace quellmark::service {

// One link of the page: its target and its visible text.
struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

// The values filled into the page template.
struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Status;  // HTML between the links and the version
  std::string Version;
};

// Serves the page rendered at set-up. The page is shared and read-only, so copies
// are cheap and ServeHTTP is safe to call from any number of threads at once.
class LandingPageHandler {
 public:
  // "/" gets the page; any other path (everything that no other route took) gets 404.
  void ServeHTTP(const http::Request& request, http::Response& response) const;

 private:
  friend Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                   std::vector<LandingPageLinks> links,
                                                   std::string version,
                                                   std::function<std::string()> live);
  explicit LandingPageHandler(std::string page)
      : landingPage_(std::make_shared<const std::string>(std::move(page))) {}
  LandingPageHandler(std::string start, std::string end, std::function<std::string()> live)
      : landingPage_(std::make_shared<const std::string>(std::move(start))),
        pageEnd_(std::make_shared<const std::string>(std::move(end))),
        live_(std::move(live)) {}

  std::shared_ptr<const std::string> landingPage_;  // the whole page, or up to the live part
  std::shared_ptr<const std::string> pageEnd_;      // after the live part
  std::function<std::string()> live_;               // made on each request; none: a fixed page
};

// Renders the page once by plain text substitution: the values are inserted as they
// are, without HTML escaping, so they must be trusted text. An empty `css` selects the
// built-in stylesheet. With `live`, each request's page holds what it returns (HTML,
// which it escapes itself) between the links and the version; `live` must be safe to
// call from any thread. The template is fixed, so rendering does not fail today; the
// result type keeps set-up's handling of this stage like that of its others.
Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links, std::string version,
                                          std::function<std::string()> live = nullptr);

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_LANDING_PAGE_H_
