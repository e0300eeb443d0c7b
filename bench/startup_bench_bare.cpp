// The start-up bench's baseline: a bare Qt application that shows one empty main window, started
// the same way as the program in the same run. It runs until it is stopped.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.resize(1400, 900);
    window.show();
    return QApplication::exec();
}
