#include "service/classic_output.h"

#include <memory>

#include "metrics/metric_state.h"
#include "metrics/ssl_exposition.h"
#include "service/metrics_handler.h"

namespace quellmark::service {

void ClassicOutput::RecordSweep(const SweptOutcome& outcome) { state_.Collect(&outcome.result); }

void ClassicOutput::AnswerProbe(const http::Request&, http::Response&, const AnsweredProbe& probe) {
  for (probe::AddressProbe& outcome : probe.outcomes) state_.Collect(&*outcome.Outcome);
}

// Everything the endpoint shows comes from the metric state, so a scrape renders anew
// only after a probe has ended.
http::Handler ClassicOutput::MetricsEndpoint() const {
  auto exposition = std::make_shared<const metrics::SSLExposition>(state_);
  return http::ImmediateHandler(
      MetricsHandler(MetricsHandler::Render([exposition](std::string& out, metrics::Format format) {
                       return exposition->Append(out, format);
                     }),
                     [&state = state_] { return state.Generation(); }));
}

}  // namespace quellmark::service
