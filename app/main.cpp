// The vemora executable: its command-line options, then a Qt application running the program's start and end sequence.
#include <QApplication>
#include <iostream>

#include "app/Project1.h"
#include "app/command_line.h"

int main(int argc, char** argv) {
    // Handled before Qt is touched, so that --help and --version need no display.
    if (const std::optional<int> exit_code = HandleCommandLine(argc, argv, std::cout, std::cerr)) return *exit_code;
    // What is left is at most a "--" that ended the options: Qt is given no arguments, its own options
    // are not accepted (its environment variables do their work).
    int qt_argc = 1;
    QApplication qt(qt_argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("vemora"));
    RunProject1();
    return 0;
}
