#include "replay/replay_options.h"

#include "base/failures.h"
#include "trust/lens_model.h"

namespace tarvo {

std::string replay_usage() {
  return "Usage: TarvoCam_Replay [--auto | --guide] [--report PREFIX] [--model standard|rational|fisheye] SOURCE";
}

ReplayOptions parse_replay_arguments(const std::vector<std::string>& arguments) {
  ReplayOptions options;
  bool options_ended = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (!options_ended && argument == "--auto") {
      options.auto_accept = true;
    } else if (!options_ended && argument == "--guide") {
      options.guide = true;
    } else if (!options_ended && argument == "--report") {
      if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
        throw EArgumentError("--report needs a PREFIX for the report's files PREFIX.png and PREFIX.yaml; " +
                             replay_usage());
      }
      options.report_prefix = arguments[++i];
    } else if (!options_ended && argument == "--model") {
      if (i + 1 == arguments.size()) {
        throw EArgumentError("--model needs a lens model: " + lens_model_choices() + "; " + replay_usage());
      }
      const std::string& name = arguments[++i];
      if (!parse_lens_model(name, options.lens_model)) {
        throw EArgumentError("unknown lens model \"" + name + "\" after --model; expected " + lens_model_choices() +
                             "; " + replay_usage());
      }
    } else if (!options_ended && (argument == "--help" || argument == "-h")) {
      options.show_help = true;
    } else if (!options_ended && argument.size() > 1 && argument[0] == '-') {
      throw EArgumentError("unknown option \"" + argument + "\"; " + replay_usage());
    } else if (!options.source.empty()) {
      throw EArgumentError("expected one SOURCE, got \"" + options.source + "\" and \"" + argument + "\"; " +
                           replay_usage());
    } else if (argument.empty()) {
      throw EArgumentError("SOURCE is empty; " + replay_usage());
    } else {
      options.source = argument;
    }
  }
  if (options.guide && options.auto_accept) {
    throw EArgumentError("--guide draws on the windows, which --auto does not open; " + replay_usage());
  }
  if (!options.show_help && options.source.empty()) throw EArgumentError("no SOURCE given; " + replay_usage());
  return options;
}

}  // namespace tarvo
