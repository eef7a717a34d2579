// Gathered metrics as plain data: what the registry hands to the exposition writers.
// Every family this service exposes is a gauge, so the type is implied.
#ifndef QUELLMARK_METRICS_METRIC_FAMILY_H_
#define QUELLMARK_METRICS_METRIC_FAMILY_H_

#include <string>
#include <vector>

namespace quellmark::metrics {

struct LabelPair {
  std::string name;
  std::string value;
};

struct Sample {
  std::vector<LabelPair> labels;  // ordered by name
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  std::vector<Sample> samples;  // ordered by label values, compared in label-name order
};

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_METRIC_FAMILY_H_
