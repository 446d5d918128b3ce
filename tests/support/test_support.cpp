/*
 * Reads the fixtures folder from KG_FIXTURES; the result is empty when that variable is unset.
 */
#include "support/test_support.h"

#include <QByteArray>

namespace kg::test {

QString fixturesDir()
{
    return QString::fromLocal8Bit(qgetenv("KG_FIXTURES"));
}

} // namespace kg::test
