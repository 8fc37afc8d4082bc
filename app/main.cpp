// The vemora executable: a Qt application running the program's start and end sequence.
#include <QApplication>

#include "app/Project1.h"

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("vemora"));
    RunProject1();
    return 0;
}
