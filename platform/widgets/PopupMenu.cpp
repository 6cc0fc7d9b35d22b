/*
 * Records the control before popup(), so aboutToShow handlers can already read it.
 */
#include "platform/widgets/PopupMenu.h"

void TPopupMenu::popupFor(QWidget* component, const QPoint& globalPos)
{
    popupComponent_ = component;
    popup(globalPos);
}
