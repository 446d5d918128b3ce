// kestova_grocerly: creates the main window and loads the application
// library from the "data" folder beside the executable.
#include "platform/app_entry.h"

#include <QApplication>
#include <QDir>
#include <QLibrary>
#include <QWidget>
#include <cstdio>

namespace {

int failToStart(const QString& detail)
{
    std::fprintf(stderr, "Failed to create view controller.\n");
    if (!detail.isEmpty())
        std::fprintf(stderr, "%s\n", qUtf8Printable(detail));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication::setApplicationName(QStringLiteral("Kestova Grocerly"));
    QApplication::setOrganizationName(QStringLiteral("Kestova"));
    QApplication app(argc, argv);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Kestova Grocerly"));
    window.move(10, 10);
    window.resize(1280, 720);

    // Resolved from the executable's folder so that any working directory works.
    const QString libPath = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app"));
    QLibrary library(libPath);
    if (!library.load())
        return failToStart(library.errorString());
    auto entry = reinterpret_cast<KgAppEntry>(library.resolve(KG_APP_ENTRY_SYMBOL));
    if (!entry)
        return failToStart(library.errorString());
    if (entry(&window, argc, argv) != 0)
        return failToStart({});

    const int code = QApplication::exec();
    // Keep the library loaded until Qt has torn down everything it created.
    return code;
}
