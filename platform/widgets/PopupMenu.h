#pragma once
#include <QMenu>
#include <QPointer>

// A context menu shared by several controls; it remembers the control it was
// last opened on.
class TPopupMenu : public QMenu {
    Q_OBJECT
public:
    explicit TPopupMenu(QWidget* parent) : QMenu(parent) {}

    QWidget* PopupComponent() const { return popupComponent_; }
    // Records `component`, then shows the menu at `globalPos`.
    void popupFor(QWidget* component, const QPoint& globalPos);

private:
    QPointer<QWidget> popupComponent_;
};
