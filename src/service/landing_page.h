// The HTML landing page served at "/".
#ifndef QUELLMARK_SERVICE_LANDING_PAGE_H_
#define QUELLMARK_SERVICE_LANDING_PAGE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "service/http_message.h"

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
  std::string Version;
};

// Serves the page rendered at set-up. The page is shared and read-only, so copies
// are cheap and ServeHTTP is safe to call from any number of threads at once.
class LandingPageHandler {
 public:
  // "/" gets the page; any other path (everything that no other route took) gets 404.
  void ServeHTTP(const Request& request, Response& response) const;

 private:
  friend Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                   std::vector<LandingPageLinks> links,
                                                   std::string version);
  explicit LandingPageHandler(std::string page)
      : landingPage_(std::make_shared<const std::string>(std::move(page))) {}

  std::shared_ptr<const std::string> landingPage_;
};

// Renders the page once by plain text substitution: the values are inserted as they
// are, without HTML escaping, so they must be trusted text. An empty `css` selects the
// built-in stylesheet. The template is fixed, so rendering does not fail today; the
// result type keeps set-up's handling of this stage like that of its others.
Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links, std::string version);

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_LANDING_PAGE_H_
