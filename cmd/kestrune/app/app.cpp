#include "cmd/kestrune/app/app.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "internal/app/kestrune/server.h"
#include "internal/pkg/config/config.h"
#include "log/pkg/log/log.h"

namespace kestrune::cmd {
namespace {

constexpr std::string_view kConfigOption = "--config";
constexpr std::string_view kConfigOptionEmptyValue = "--config=";

// The process arguments without the program name, ready for CLI::App::parse,
// which takes them last first. CLI11 reads "--config=" as the option without
// a value and would take the next word as its value; it becomes "--config"
// followed by an explicit empty value. Words after "--", and the word that is
// the value of a preceding "--config", are left as they are.
std::vector<std::string> parserArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      args.insert(args.end(), argv + i, argv + argc);
      break;
    }
    if (arg == kConfigOption && i + 1 < argc) {
      args.emplace_back(arg);
      args.emplace_back(argv[++i]);
    } else if (arg == kConfigOptionEmptyValue) {
      args.emplace_back(kConfigOption);
      args.emplace_back();
    } else {
      args.emplace_back(arg);
    }
  }
  std::reverse(args.begin(), args.end());
  return args;
}

// `text` ending in exactly one newline. The hidden group of the positional
// arguments leaves stray blank lines at the end of CLI11's texts.
std::string oneFinalNewline(std::string text) {
  text.erase(text.find_last_not_of('\n') + 1);
  return text + '\n';
}

// The help: the description, the usage line and the option list.
std::string help(const CLI::App& app) { return oneFinalNewline(app.help()); }

// The usage line and the option list, without the description.
std::string usage(const CLI::App& app) {
  const CLI::Formatter formatter;
  return oneFinalNewline(formatter.make_usage(&app, app.get_name()) +
                         formatter.make_groups(&app, CLI::AppFormatMode::Normal));
}

// The start-up: checks that the configuration file can be queried, loads it
// into config::Config, builds the logger from its log section and serves
// until a termination signal (returns) or a failure (ends the process).
void run(const std::string& cfgFile) {
  struct stat st {};
  if (::stat(cfgFile.c_str(), &st) != 0) {
    const int err = errno;
    exitWithErr(errors::Wrapf(errors::Error::FromErrno("stat", cfgFile, err),
                              "config file {} can't be read", cfgFile));
  }
  if (auto loaded = config::InitFromFile(cfgFile); !loaded) exitWithErr(loaded.error());

  const config::LogConfig& logConfig = config::Config->Log;
  auto logger = log::InitLogger(
      {.File = logConfig.File, .UseStdout = logConfig.UseStdout, .Debug = logConfig.Debug});
  if (!logger) exitWithErr(logger.error());

  app::SignalQueue interrupt;
  if (auto started = app::StartServer(*logger, interrupt, cfgFile); !started) {
    logger->Fatal("error starting kestrune app", log::NamedError(started.error()));
  }
}

}  // namespace

errors::Status Execute(int argc, char** argv) {
  std::string cfgFile(kDefaultConfigFile);
  std::vector<std::string> positional;  // accepted and ignored

  CLI::App rootCmd{std::string(RootCmd.Long), std::string(RootCmd.Use)};
  rootCmd.add_option(std::string(kConfigOption), cfgFile, "path to application config")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  rootCmd.add_option("args", positional)->group("");

  try {
    rootCmd.parse(parserArgs(argc, argv));
  } catch (const CLI::CallForHelp&) {
    fmt::print(stdout, "{}", help(rootCmd));
    return {};
  } catch (const CLI::ParseError& e) {
    fmt::print(stderr, "Error: {}\n{}", e.what(), usage(rootCmd));
    return std::unexpected(errors::Error(e.what()));
  }
  run(cfgFile);
  return {};
}

void exitWithErr(const errors::Error& err) {
  fmt::print(stderr, "application is exiting after error: {}\n", err.message());
  std::exit(1);
}

}  // namespace kestrune::cmd
