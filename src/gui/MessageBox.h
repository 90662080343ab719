#pragma once

#include <QMessageBox>
#include <QString>
#include <optional>

namespace varnhold {

// The program's modal questions. Tests set the next answer beforehand, so that no box blocks them.
class MessageBox {
public:
    // Shows a modal box and returns the button pressed; with an answer set by setNextAnswer,
    // returns that answer at once instead (once) and shows nothing.
    static QMessageBox::StandardButton
    ask(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    static void setNextAnswer(QMessageBox::StandardButton answer) { nextAnswer_ = answer; }
    static void clearNextAnswer() { nextAnswer_.reset(); }

    // What the last ask() asked, shown or answered beforehand; for tests.
    struct Question {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        // The button Return presses.
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    };
    static const std::optional<Question>& lastQuestion() { return lastQuestion_; }

private:
    static inline std::optional<QMessageBox::StandardButton> nextAnswer_;
    static inline std::optional<Question> lastQuestion_;
};

} // namespace varnhold
