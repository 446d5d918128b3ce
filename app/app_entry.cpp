/*
 * Exported C entry point. It hands appMain the arguments after argv[0], decoded as UTF-8, and maps
 * success to 0 and failure to 1.
 */
#include "app/main.h"
#include "platform/app_entry.h"

#include <QStringList>

extern "C" __attribute__((visibility("default"))) int kestova_grocerly_main(QWidget* window, int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromUtf8(argv[i]);
    return kg::appMain(window, args) ? 0 : 1;
}
