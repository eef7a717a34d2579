// The landing page's built-in stylesheet.
#ifndef QUELLMARK_SERVICE_LANDING_PAGE_STYLE_H_
#define QUELLMARK_SERVICE_LANDING_PAGE_STYLE_H_

#include <string_view>

namespace quellmark::service {

// Static storage; valid for the life of the process.
extern const std::string_view kLandingPageStyle;

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_LANDING_PAGE_STYLE_H_
