#include "metrics/text_writer.h"

#include <charconv>
#include <cmath>

namespace quellmark::metrics {
namespace {

// Help texts escape only the backslash and the line feed; label values also the
// double quote that would end them.
void appendEscaped(std::string& out, std::string_view text, bool escapeQuote) {
  // Runs without a character to escape go in whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (c != '"' || !escapeQuote)) continue;
    out.append(text.data() + run, i - run);
    out += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : "\\\"";
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// The shortest decimal that reads back to the same double, in exponent form when the
// decimal exponent is below -4 or at least 6. The common values 1, 0 and -1 are
// written as such; -0 compares equal to 0 and is written "0" too, so a sign that
// carries no meaning for a gauge never reaches the scraper.
void appendValue(std::string& out, double value) {
  if (value == 1) {
    out += '1';
  } else if (value == 0) {
    out += '0';
  } else if (value == -1) {
    out += "-1";
  } else if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // Large enough for any double in either form: the plain form is used only for
    // decimal exponents from -4 to 5.
    char buffer[64];
    const auto write = [&](std::chars_format form) {
      return std::string_view(buffer,
                              std::to_chars(buffer, buffer + sizeof buffer, value, form).ptr);
    };
    const std::string_view scientific = write(std::chars_format::scientific);
    const std::string_view exponentText = scientific.substr(scientific.rfind('e') + 1);
    int exponent = 0;
    std::from_chars(exponentText.data() + (exponentText[0] == '+' ? 1 : 0),
                    exponentText.data() + exponentText.size(), exponent);
    out += exponent < -4 || exponent >= 6 ? scientific : write(std::chars_format::fixed);
  }
}

void appendSample(std::string& out, const std::string& name, const Sample& sample) {
  out += name;
  if (!sample.labels.empty()) {
    out += '{';
    for (const LabelPair& label : sample.labels) {
      if (&label != &sample.labels.front()) out += ',';
      out += label.name;
      out += "=\"";
      appendEscaped(out, label.value, true);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  appendValue(out, sample.value);
  out += '\n';
}

}  // namespace

void AppendText(std::string& out, std::span<const MetricFamily> families) {
  for (const MetricFamily& family : families) {
    AppendTextHeader(out, family.name, family.help);
    AppendTextSamples(out, family);
  }
}

void AppendTextHeader(std::string& out, std::string_view name, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

void AppendTextSamples(std::string& out, const MetricFamily& family) {
  for (const Sample& sample : family.samples) appendSample(out, family.name, sample);
}

}  // namespace quellmark::metrics
