#include "cli/app.h"

#include <CLI/CLI.hpp>

#include "base/format.h"
#include "base/time_text.h"
#include "cli/entry.h"
#include "cli/version_info.h"

namespace qrp::cli {
namespace {

// Application settings from the version metadata; empty texts when it cannot be read, in which
// case the "Version" command reports the error itself.
struct Settings {
  std::string name = "quorvane-rpa-plugin.exe";
  std::string version;
  std::string usage;
  std::string copyright;
  std::string category;
  std::string compiled;
};

Settings settingsFromMetadata() {
  Settings s;
  if (auto m = GetMetadata()) {
    const Metadata& md = **m;
    if (!md.StringFileInfo.Filename.empty()) {
      s.name = md.StringFileInfo.Filename;
    }
    s.version = md.StringFileInfo.ProductVersion;
    s.usage = md.StringFileInfo.Description;
    s.copyright = md.StringFileInfo.Copyright;
    s.category = md.StringFileInfo.ProductName;
    s.compiled = FormatRFC3339Nano(md.CompiledOn);
  }
  return s;
}

// The arguments that are not parsed here, as the main action reads them.
std::string positionalHelp() {
  return Sprintf("Positionals (when no command is given):\n"
                 "  config-path                 the plugin configuration file (default:\n"
                 "                              %s in the working folder);\n"
                 "                              its relative paths mean the working folder\n"
                 "  log-path                    the log file's path (default: %s); the log\n"
                 "                              is written to standard error\n"
                 "  mode                        uninstallconda: remove micromamba without a\n"
                 "                              request, with the configuration file next to\n"
                 "                              the program (exit code 0 or 1); absent: serve\n"
                 "                              one request from standard input\n",
                 kDefaultConfigPath, kDefaultLogPath);
}

// The usage line of the program itself names the positional arguments too.
class UsageFormatter final : public CLI::Formatter {
public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    constexpr std::string_view commands = "[SUBCOMMAND]";
    if (const auto at = usage.find(commands);
        app->get_parent() == nullptr && at != std::string::npos) {
      usage.replace(at, commands.size(), "[SUBCOMMAND | config-path [log-path [mode]]]");
    }
    return usage;
  }
};

bool isUnknownFlag(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && arg != "--";
}

} // namespace

ErrorPtr Create(const Execute& execute, const std::vector<std::string>& args,
                const AppOutput& output) {
  const Settings s = settingsFromMetadata();
  try {
    CLI::App app(s.usage, s.name);
    app.formatter(std::make_shared<UsageFormatter>());
    const std::string versionFooter =
        Sprintf("VERSION: %s\nCOMPILED: %s\nCOPYRIGHT: %s", s.version, s.compiled, s.copyright);
    app.footer(versionFooter);
    app.set_version_flag("-v,--version", Sprintf("%s version %s", s.name, s.version));
    // Everything from the first positional argument on is left to the main action unparsed.
    app.prefix_command();

    CLI::App* version = app.add_subcommand("Version", "Binary Version Information");
    version->alias("Version");
    version->group(s.category.empty() ? std::string("Commands") : s.category);
    version->allow_extras();

    CLI::App* help = app.add_subcommand("help", "Shows a list of commands or help for one command");
    help->allow_extras();
    help->prefix_command();
    // Set after the commands are made, which take the footer they find.
    app.footer(positionalHelp() + "\n" + versionFooter);

    // CLI11 takes the arguments without the program path, last one first.
    std::vector<std::string> rest;
    if (args.size() > 1) {
      rest.assign(args.rbegin(), args.rend() - 1);
    }
    try {
      app.parse(rest);
    } catch (const CLI::CallForHelp& e) {
      app.exit(e, output.out, output.out);
      return nullptr;
    } catch (const CLI::CallForAllHelp& e) {
      app.exit(e, output.out, output.out);
      return nullptr;
    } catch (const CLI::CallForVersion& e) {
      app.exit(e, output.out, output.out);
      return nullptr;
    } catch (const CLI::ParseError& e) {
      return NewError(Sprintf("incorrect usage: %s", e.what()));
    }

    // A command counts only in entry 1; parsing may also have matched a command name later on
    // (a parent's commands stay visible inside a command).
    const std::string first = args.size() > 1 ? args[1] : std::string();
    if (first == "help" && help->parsed()) {
      const std::string topic = args.size() > 2 ? args[2] : std::string();
      // App::help would describe the selected "help" command itself; format directly.
      CLI::App* subject = topic == "Version" ? version : &app;
      output.out << app.get_formatter()->make_help(subject, subject->get_name(),
                                                   CLI::AppFormatMode::Normal);
      output.out.flush();
      return nullptr;
    }
    if (first == "Version" && version->parsed()) {
      ErrorPtr err = WriteVersion(output.out);
      if (output.close) {
        output.close();
      }
      return err;
    }
    const std::vector<std::string> positional = app.remaining();
    if (!positional.empty() && isUnknownFlag(positional.front())) {
      return NewError(
          Sprintf("incorrect usage: flag provided but not defined: %s", positional.front()));
    }
    return execute(positional);
  } catch (const std::exception& e) {
    // CLI11 reports construction faults by throwing; they must not cross this boundary.
    return NewError(Sprintf("command line: %s", e.what()));
  }
}

} // namespace qrp::cli
