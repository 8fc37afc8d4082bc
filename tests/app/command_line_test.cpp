// The program's options: --help, --version and the usage errors, in-process and on the built binary without
// any display (options are handled before Qt is touched).
#include <QProcess>
#include <QProcessEnvironment>
#include <sstream>
#include <string_view>

#include "app/command_line.h"

namespace {

// Checks option handling at two levels: HandleCommandLine called directly on string streams, and
// the built program started as a child process. Handle and RunVemora each gather an exit status,
// the output and the error text into one struct, which the tests compare with the expected texts
// held in the constants here. The in-process tests go through the parsing rules case by case. The
// process tests cover what needs a real run: the exit status, a missing display and an output
// device that is full.
constexpr std::string_view kTry = "Try 'vemora --help' for more information.\n";
// The pieces join at compile time, so VEMORA_EXPECTED_VERSION has to be defined as a string
// literal.
constexpr std::string_view kVersionLine = "vemora " VEMORA_EXPECTED_VERSION "\n";
constexpr std::string_view kUsageLine = "Usage: vemora [OPTION]...\n";

struct Outcome {
    // Empty when the arguments give no reason to exit, as with none at all or a lone "--";
    // otherwise the status to exit with.
    std::optional<int> exit_code;
    std::string out, err;
};

// Makes fresh streams for each call, so no text from an earlier case can leak into the next.
Outcome Handle(std::vector<std::string_view> args) {
    std::ostringstream out, err;
    Outcome o;
    o.exit_code = HandleCommandLine(args, out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
}

struct Case {
    std::vector<std::string_view> args;
    std::optional<int> exit_code;
    std::string_view out_starts_with;  // "" for none
    // Given without the closing kTry line, which the loop appends to each text that is not empty.
    std::string_view err;              // the whole of it
};

TEST(CommandLine, ActsAsGnuProgramsDo) {
    // "--he=1" is reported as '--help', so a prefix must be resolved to its full name before the
    // argument is refused. After "--" nothing is an option any more, which makes the "--help"
    // behind it an operand.
    const std::vector<Case> cases = {
        {{}, std::nullopt, "", ""},
        {{"--"}, std::nullopt, "", ""},
        {{"--version"}, 0, kVersionLine, ""},
        {{"--help"}, 0, kUsageLine, ""},
        {{"--vers"}, 0, kVersionLine, ""},  // an unambiguous prefix
        {{"--h"}, 0, kUsageLine, ""},
        {{"--help", "--foo"}, 0, kUsageLine, ""},  // the first action wins over what follows
        {{"--version", "--help"}, 0, kVersionLine, ""},
        {{"--foo", "--help"}, 2, "", "vemora: unrecognized option '--foo'\n"},
        {{"--foo"}, 2, "", "vemora: unrecognized option '--foo'\n"},
        {{"--helpx"}, 2, "", "vemora: unrecognized option '--helpx'\n"},
        {{"--=x"}, 2, "", "vemora: unrecognized option '--=x'\n"},
        {{"--version=1"}, 2, "", "vemora: option '--version' doesn't allow an argument\n"},
        {{"--he=1"}, 2, "", "vemora: option '--help' doesn't allow an argument\n"},
        {{"-h"}, 2, "", "vemora: invalid option -- 'h'\n"},
        {{"-platform", "xcb"}, 2, "", "vemora: invalid option -- 'p'\n"},  // Qt's own options are not taken
        {{"camera"}, 2, "", "vemora: extra operand 'camera'\n"},
        {{"-"}, 2, "", "vemora: extra operand '-'\n"},
        {{"--", "--help"}, 2, "", "vemora: extra operand '--help'\n"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (std::string_view a : c.args) label += std::string(a) + " ";
        // All rows share the same expectations, so the trace is what tells which command line
        // failed.
        SCOPED_TRACE("vemora " + label);
        const Outcome o = Handle(c.args);
        EXPECT_EQ(o.exit_code, c.exit_code);
        // Any text starts with an empty prefix, so a row that expects no output needs an exact
        // comparison instead.
        if (c.out_starts_with.empty())
            EXPECT_EQ(o.out, "");
        else
            EXPECT_TRUE(std::string_view(o.out).starts_with(c.out_starts_with)) << o.out;
        EXPECT_EQ(o.err, c.err.empty() ? std::string() : std::string(c.err) + std::string(kTry));
    }
}

TEST(CommandLine, HelpNamesBothOptionsAndVersionOnlyItsNotice) {
    const Outcome help = Handle({"--help"});
    // The newline, the indent and the trailing space tie the match to an entry at the start of its
    // own line; a mention in running text would not count.
    EXPECT_NE(help.out.find("\n      --help "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("\n      --version "), std::string::npos) << help.out;
    const Outcome version = Handle({"--version"});
    EXPECT_NE(version.out.find("License: MIT"), std::string::npos) << version.out;
    EXPECT_EQ(version.out.find("Usage:"), std::string::npos);
}

TEST(CommandLine, AnOutputThatCannotBeWrittenIsAFailure) {
    std::ostringstream out, err;
    out.setstate(std::ios::badbit);  // as a full disk or a closed pipe leaves the stream
    const std::vector<std::string_view> args = {"--version"};
    // Status 1 keeps a failed write apart from the usage errors' 2, and the message comes without
    // the kTry hint.
    EXPECT_EQ(HandleCommandLine(args, out, err), 1);
    EXPECT_EQ(err.str(), "vemora: write error\n");
}

// The built binary, with no display at all and Qt told to use X: if anything created the GUI before the
// options were handled, Qt would abort for want of a display.
struct ProcessResult {
    // Stays -1 when the program did not finish in time, did not start or crashed, so it matches
    // none of the expected statuses.
    int exit_code = -1;
    QByteArray out, err;
};

// With stdout_file set, the child's output goes to that file and the result's out stays empty.
ProcessResult RunVemora(const QStringList& args, const QString& stdout_file = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess p;
    p.setProcessEnvironment(env);
    if (!stdout_file.isEmpty()) p.setStandardOutputFile(stdout_file);
    p.start(QStringLiteral(VEMORA_BINARY), args);
    ProcessResult r;
    // The wait also fails when the program could not be started, so a missing binary ends up here
    // too.
    if (!p.waitForFinished(10000)) {
        p.kill();
        // Gives the killed process time to end before p is destroyed.
        p.waitForFinished(2000);
        ADD_FAILURE() << "vemora " << args.join(' ').toStdString() << " did not exit";
        return r;
    }
    // After a crash exitCode() means nothing, so it is not passed on.
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

TEST(CommandLineBinary, VersionAndHelpNeedNoDisplay) {
    const ProcessResult version = RunVemora({QStringLiteral("--version")});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.out.startsWith(QByteArray(kVersionLine.data(), kVersionLine.size()))) << version.out.data();
    EXPECT_EQ(version.err, "");

    const ProcessResult help = RunVemora({QStringLiteral("--help")});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.startsWith(QByteArray(kUsageLine.data(), kUsageLine.size()))) << help.out.data();
    EXPECT_EQ(help.err, "");
}

TEST(CommandLineBinary, UnknownOptionsAndOperandsExitWithTwo) {
    // Qt itself would accept "-platform offscreen", so status 2 shows that the program's own check
    // came first.
    for (const QStringList& args : {QStringList{QStringLiteral("--foo")}, QStringList{QStringLiteral("camera")},
                                    QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const ProcessResult r = RunVemora(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        // Only the two ends are compared here, because the exact messages are covered by the
        // in-process table.
        EXPECT_TRUE(r.err.startsWith("vemora: ")) << r.err.data();
        EXPECT_TRUE(r.err.endsWith(QByteArray(kTry.data(), kTry.size()))) << r.err.data();
    }
}

TEST(CommandLineBinary, AFullOutputIsReportedAndFails) {
    // Writes to /dev/full fail for lack of space, but buffered output may show that only when it
    // is flushed, so success cannot be reported before the flush.
    const ProcessResult r = RunVemora({QStringLiteral("--version")}, QStringLiteral("/dev/full"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "vemora: write error\n");
}

}  // namespace
