// The program's own command-line options: GNU-style --help and --version, and the usage errors.
#include "app/command_line.h"

#include <array>
#include <string>
#include <vector>

#include "app/vemora_version.h"

namespace {

constexpr std::string_view kProgram = "vemora";

constexpr std::string_view kHelpText =
    "Usage: vemora [OPTION]...\n"
    "Show a live preview of a video capture device, such as a webcam, and take still frames from it.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Without options the window opens and previews the first camera found; double-click another\n"
    "camera's name to switch to it. Qt's own command-line options are not accepted: Qt reads its\n"
    "settings from the environment instead (QT_QPA_PLATFORM, QT_SCALE_FACTOR, ...). See vemora(1).\n";

enum class Action { kHelp, kVersion };

struct LongOption {
    std::string_view name;
    Action action;
};
constexpr std::array kLongOptions{LongOption{"help", Action::kHelp}, LongOption{"version", Action::kVersion}};

// Returns the exit code 2 itself, so the parser can report an error and leave in one return
// statement.
int UsageError(std::ostream& err, const std::string& what) {
    err << kProgram << ": " << what << "\nTry '" << kProgram << " --help' for more information.\n";
    err.flush();
    return 2;
}

int Print(std::ostream& out, std::ostream& err, Action action) {
    if (action == Action::kHelp)
        out << kHelpText;
    else
        out << kProgram << ' ' << VEMORA_VERSION << "\n" << VEMORA_VERSION_NOTICE;
    // A full disk or a closed pipe must not pass for success (`vemora --version >/dev/full`).
    out.flush();
    // Tested only after the flush, because a failed write of buffered text may not show in the
    // stream's state before then.
    if (!out) {
        err << kProgram << ": write error\n";
        err.flush();
        return 1;
    }
    return 0;
}

}  // namespace

std::optional<int> HandleCommandLine(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    bool options_ended = false;
    for (const std::string_view arg : args) {
        // A lone "-" counts as an operand, and so does everything after "--", even "--help". No
        // operand is accepted, so the first one ends the parse with an error.
        if (options_ended || arg == "-" || !arg.starts_with('-'))
            return UsageError(err, "extra operand '" + std::string(arg) + "'");
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // Index 1 exists here because a bare "-" was turned away above. Only the first letter is
        // named: "-hv" reports 'h'.
        if (!arg.starts_with("--")) return UsageError(err, "invalid option -- '" + std::string(1, arg[1]) + "'");

        std::string_view name = arg.substr(2);
        const bool has_value = name.find('=') != std::string_view::npos;
        // Without '=', find gives npos and substr keeps the whole name; "--help=x" leaves "help"
        // with has_value set.
        name = name.substr(0, name.find('='));
        std::vector<const LongOption*> matches;
        for (const LongOption& option : kLongOptions) {
            if (option.name == name) {
                // An exact name replaces the prefix matches gathered so far, so an option whose
                // name begins another's would still be reachable.
                matches = {&option};
                break;
            }
            if (option.name.starts_with(name)) matches.push_back(&option);
        }
        // "--=x" leaves an empty name, which is a prefix of every option; testing for it first
        // reports it as unrecognized rather than ambiguous.
        if (name.empty() || matches.empty()) return UsageError(err, "unrecognized option '" + std::string(arg) + "'");
        if (matches.size() > 1) return UsageError(err, "option '" + std::string(arg) + "' is ambiguous");
        // Comes after the lookup so that the message can give the full name: "--he=1" is reported
        // as '--help'.
        if (has_value)
            return UsageError(err, "option '--" + std::string(matches.front()->name) + "' doesn't allow an argument");
        return Print(out, err, matches.front()->action);
    }
    // Reached with no arguments or with a single "--".
    return std::nullopt;
}

std::optional<int> HandleCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return HandleCommandLine(args, out, err);
}
