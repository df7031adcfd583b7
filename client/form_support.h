#pragma once

#include <QString>
#include <chrono>
#include <string_view>

class QLabel;
class QWidget;

namespace kavu::client {

// What the small windows of the client share.
QString FromUtf8(std::string_view text);
// The white strip with a window's heading at its top.
QLabel* Banner(const QString& text);
// Lets the window repaint before a wait that blocks it.
void RepaintAndWait(QWidget* window, std::chrono::milliseconds pause);

}  // namespace kavu::client
