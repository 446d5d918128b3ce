#pragma once

#include <QWidget>

namespace kg {

// Shown while the session is being restored: the title and a progress
// indicator, no controls.
class Splash : public QWidget {
    Q_OBJECT
public:
    explicit Splash(QWidget* parent = nullptr);
};

} // namespace kg
