// The console program's command line: generated help, one flag, clear errors.
#include <iostream>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>

#include "startup/startup.hpp"
#include "surfaces/status/page_address.hpp"

namespace lofthaven::startup {
namespace {

// Help in the order a reader wants it: the usage line naming every option,
// then what the program is, then the options with their help texts, then
// the footer.
class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = "Usage: " + name;
    for (const CLI::Option* opt : app->get_options()) {
      const auto& shorts = opt->get_snames();
      usage += " [" + (shorts.empty() ? "--" + opt->get_lnames().front() : "-" + shorts.front()) + "]";
    }
    return usage + "\n";
  }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    const std::string footer = make_footer(app);
    return make_usage(app, name) + "\n" + make_description(app) + make_groups(app, mode) +
           (footer.empty() ? "" : "\n" + footer);
  }
};

// Takes an unambiguous prefix of a long option as the whole option
// ("--setup" for "--setup-startup"). Returns an error text for an ambiguous
// prefix, or for a value given to a flag ("--setup-startup=no").
std::optional<std::string> expand_prefixes(const CLI::App& app, std::vector<std::string>& args) {
  std::vector<std::pair<std::string, const CLI::Option*>> names;
  for (const CLI::Option* opt : app.get_options()) {
    for (const auto& name : opt->get_lnames()) {
      names.emplace_back(name, opt);
    }
  }
  for (auto& arg : args) {
    if (arg == "--") {
      break;  // everything after it is an argument, not an option
    }
    if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0) {
      continue;
    }
    const auto end = arg.find('=');
    const auto given = arg.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    std::vector<std::pair<std::string, const CLI::Option*>> matches;
    for (const auto& entry : names) {
      if (entry.first == given) {
        matches = {entry};
        break;
      }
      if (entry.first.compare(0, given.size(), given) == 0) {
        matches.push_back(entry);
      }
    }
    if (matches.size() > 1) {
      std::string text = "ambiguous option: --" + given + " could match";
      for (std::size_t i = 0; i < matches.size(); ++i) {
        text += (i == 0 ? " --" : ", --") + matches[i].first;
      }
      return text;
    }
    if (matches.size() == 1) {
      const auto& [name, opt] = matches.front();
      if (end != std::string::npos && opt->get_expected_max() == 0) {
        return "option --" + name + " takes no value";
      }
      std::string whole = "--";
      whole += name;
      if (end != std::string::npos) {
        whole += arg.substr(end);
      }
      arg = std::move(whole);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> parse_command_line(const std::vector<std::string>& args, Options& options, std::ostream& out,
                                      std::ostream& err, std::string_view program) {
  const std::string name{program};
  CLI::App app{std::string{DESCRIPTION}, name};
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->column_width(20);
  app.formatter(formatter);
  app.set_help_flag("-h,--help", "Show this help message and exit");
  app.set_version_flag("--version", std::string{VERSION_TEXT}, "Show the version and exit");
  bool setup_startup = false;
  app.add_flag("--setup-startup", setup_startup, std::string{SETUP_STARTUP_HELP});
  bool diagnose = false;
  app.add_flag("--diagnose", diagnose, std::string{DIAGNOSE_HELP});
  app.footer("While it runs, the bridge shows your shots at " + page_address());
  // Unknown arguments are collected, not thrown, so the error can name them all.
  app.allow_extras();

  const auto fail = [&](const std::string& text) {
    err << formatter->make_usage(&app, name) << name << ": error: " << text << "\n" << std::flush;
    return 2;
  };

  auto expanded = args;
  if (auto ambiguous = expand_prefixes(app, expanded)) {
    return fail(*ambiguous);
  }
  std::vector<std::string> reversed(expanded.rbegin(), expanded.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help() << std::flush;
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n" << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }
  auto extras = app.remaining();
  std::erase(extras, "--");  // the end-of-options marker on its own asks for nothing
  if (!extras.empty()) {
    std::string text = extras.size() == 1 ? "unrecognised argument:" : "unrecognised arguments:";
    for (const auto& extra : extras) {
      text += " " + extra;
    }
    return fail(text);
  }
  options.setup_startup = setup_startup;
  options.diagnose = diagnose;
  return std::nullopt;
}

std::string program_name(const char* argv0) {
  if (argv0 == nullptr) {
    return std::string{PROGRAM_NAME};
  }
  // By hand rather than with std::filesystem, which may throw converting a
  // Windows path that the console's code page cannot hold.
  std::string_view name{argv0};
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    name = name.substr(0, dot);
  }
  return std::string{name.empty() ? PROGRAM_NAME : name};
}

CommandLineOutcome handle_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
  }
  Options options;
  if (auto status =
          parse_command_line(args, options, std::cout, std::cerr, program_name(argc > 0 ? argv[0] : nullptr))) {
    return {.exit_status = status, .installer_printed = false};
  }
  if (!options.setup_startup) {
    return {.exit_status = std::nullopt, .installer_printed = false, .diagnose = options.diagnose};
  }
  setup_startup();
  std::cout << "\n" << std::flush;
  return {.exit_status = std::nullopt, .installer_printed = true, .diagnose = options.diagnose};
}

std::function<void()> keep_installer_lines(std::function<void()> clear) {
  auto first = std::make_shared<bool>(true);
  return [first, clear = std::move(clear)] {
    if (std::exchange(*first, false)) {
      return;
    }
    clear();
  };
}

}  // namespace lofthaven::startup
