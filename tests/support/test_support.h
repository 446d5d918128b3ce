#pragma once

#include <QString>

namespace kg::test {

// Folder of the committed test fixtures (tests/fixtures).
QString fixturesDir();

} // namespace kg::test
