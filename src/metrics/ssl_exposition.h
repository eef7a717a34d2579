// The classic mode's exposition: the thirteen families over one metric state, written
// as the metrics endpoint serves them.
#ifndef QUELLMARK_METRICS_SSL_EXPOSITION_H_
#define QUELLMARK_METRICS_SSL_EXPOSITION_H_

#include <string>

#include "base/error.h"
#include "metrics/exposition_format.h"
#include "metrics/metric_state.h"
#include "metrics/metrics_registry.h"

namespace quellmark::metrics {

// Byte for byte what gathering NewSSLRegistry(state) and AppendExposition give, but
// the certificate families are not gathered: their samples come from the state's
// shared times, each certificate's labels written once (cert_exposition.h). Safe for
// use from any thread.
class SSLExposition {
 public:
  // `state` must outlive the exposition.
  explicit SSLExposition(const MetricState& state);

  // Fails as gathering the thirteen families fails.
  Status Append(std::string& out, Format format) const;

 private:
  const MetricState& state_;
  MetricsRegistry all_;     // the thirteen: the text forms of the messages
  MetricsRegistry others_;  // all but the certificate families
};

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_SSL_EXPOSITION_H_
