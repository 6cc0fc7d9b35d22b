#include "platform/widgets/Controls.h"

#include <QLineEdit>
#include <QVariant>

int Tag(const QObject* component)
{
    if (!component)
        return 0;
    const QVariant tag = component->property("Tag");
    return tag.isValid() ? tag.toInt() : 0;
}

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
}

int TComboBox::ItemIndex() const
{
    const int index = currentIndex();
    if (index < 0)
        return -1;
    if (isEditable() && lineEdit() && lineEdit()->text() != itemText(index))
        return findText(lineEdit()->text(), Qt::MatchExactly);
    return index;
}

void TComboBox::setItemIndex(int index)
{
    setCurrentIndex(index >= 0 && index < count() ? index : -1);
}

void TComboBox::addEntry(const QString& text)
{
    const int before = currentIndex();
    addItem(text);
    if (before < 0)
        setCurrentIndex(-1);
}
