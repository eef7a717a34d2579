// The families of the per-target mode that show what a probe told of itself: why it
// failed, how long it and each of its steps took, the cipher suite, and the problems
// of the chain the server sent.
#ifndef QUELLMARK_METRICS_DIAGNOSTIC_METRICS_H_
#define QUELLMARK_METRICS_DIAGNOSTIC_METRICS_H_

#include <memory>
#include <string>
#include <vector>

#include "metrics/ssl_metrics.h"

namespace quellmark::metrics {

// Each reads the diagnostics of `state`'s latest result and shows nothing when that
// result carries none.
std::shared_ptr<Metric> NewSSLProbeFailureInfo(std::string fq_name, std::string help,
                                               std::vector<std::string> labels,
                                               const MetricState& state);
std::shared_ptr<Metric> NewSSLProbeDuration(std::string fq_name, std::string help,
                                            std::vector<std::string> labels,
                                            const MetricState& state);
std::shared_ptr<Metric> NewSSLProbePhaseDuration(std::string fq_name, std::string help,
                                                 std::vector<std::string> labels,
                                                 const MetricState& state);
std::shared_ptr<Metric> NewSSLTLSCipher(std::string fq_name, std::string help,
                                        std::vector<std::string> labels, const MetricState& state);
std::shared_ptr<Metric> NewSSLServedChainProblem(std::string fq_name, std::string help,
                                                 std::vector<std::string> labels,
                                                 const MetricState& state);

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_DIAGNOSTIC_METRICS_H_
