/*
 * Asks a modal question, or takes an answer set beforehand in its place, and records the question
 * in both cases.
 */
#include "gui/MessageBox.h"

namespace varnhold {

QMessageBox::StandardButton MessageBox::ask(QWidget* parent, QMessageBox::Icon icon,
                                            const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton)
{
    lastQuestion_ = Question{icon, title, text, buttons, defaultButton};
    if (nextAnswer_) {
        const QMessageBox::StandardButton answer = *nextAnswer_;
        // Cleared before returning, so that a prepared answer serves one question and the next one
        // shows a box.
        nextAnswer_.reset();
        return answer;
    }
    QMessageBox box(icon, title, text, buttons, parent);
    box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace varnhold
