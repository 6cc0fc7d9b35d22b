#include "platform/widgets/Controls.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QVariant>
#include <qdrawutil.h>

int Tag(const QObject* component)
{
    if (!component)
        return 0;
    const QVariant tag = component->property("Tag");
    return tag.isValid() ? tag.toInt() : 0;
}

QFont designFont(int pixelHeight, bool bold)
{
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixelHeight);
    f.setBold(bold);
    return f;
}

QString oneLine(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\n'))
            out += QChar(0x2424); // the symbol for a newline
        else if (c.unicode() < 0x20)
            out += QChar(0x2400 + c.unicode()); // its control picture
        else if (c.unicode() == 0x7F)
            out += QChar(0x2421);
        else if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            out += c, out += text[++i];
        else if (c.isSurrogate())
            out += QChar(QChar::ReplacementCharacter);
        else
            out += c;
    }
    return out;
}

namespace {

// Qt names an editable box after its text on this platform; a screen reader
// should hear which track's output it is, and then the output. Beyond the
// name it is what Qt's own combo box is to a screen reader: the list of
// entries as its first child (one item an entry, the current one selected)
// and the edit field as its second, and the actions that open the list.
// UI thread, as every accessible interface.
class SelectorAccessible : public QAccessibleWidget {
public:
    explicit SelectorAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && !box()->accessibleName().isEmpty())
            return box()->accessibleName();
        if (t == QAccessible::Name || t == QAccessible::Value)
            return box()->currentText();
        return QAccessibleWidget::text(t);
    }

    int childCount() const override { return box()->lineEdit() ? 2 : 1; }
    QAccessibleInterface* child(int index) const override
    {
        // The list lives in a popup of its own, not among our children.
        if (index == 0)
            return QAccessible::queryAccessibleInterface(box()->view());
        if (index == 1 && box()->lineEdit())
            return QAccessible::queryAccessibleInterface(box()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (!child)
            return -1;
        if (child->object() == box()->view())
            return 0;
        if (box()->lineEdit() && child->object() == box()->lineEdit())
            return 1;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        QLineEdit* edit = box()->lineEdit();
        if (edit && QRect(edit->mapToGlobal(QPoint(0, 0)), edit->size()).contains(x, y))
            return child(1);
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        // The box is the focus proxy of its edit field, which has the caret.
        return box()->lineEdit() ? child(1) : nullptr;
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    QString localizedActionDescription(const QString& action) const override
    {
        if (action == showMenuAction() || action == pressAction())
            return QComboBox::tr("Open the combo box selection popup");
        return {};
    }
    void doAction(const QString& action) override
    {
        if (action != showMenuAction() && action != pressAction())
            return;
        if (box()->view()->isVisible())
            box()->hidePopup();
        else
            box()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* selectorAccessible(const QString& key, QObject* object)
{
    if (key == QLatin1String("TComboBox") && object && object->isWidgetType())
        return new SelectorAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

void TButton::keyPressEvent(QKeyEvent* event)
{
    const bool plain =
        event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent)
{
    static const bool accessible = [] {
        QAccessible::installFactory(selectorAccessible);
        return true;
    }();
    Q_UNUSED(accessible);
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    // A file dropped here is for the track's row, not text for the field.
    lineEdit()->setAcceptDrops(false);
    connect(this, &QComboBox::currentIndexChanged, this, [this] { showChoice(); });
}

void TComboBox::showChoice()
{
    if (lineEdit())
        lineEdit()->setCursorPosition(0);
    // The list marks the chosen entry even while it is closed, so that a
    // screen reader reading it hears which one is chosen.
    if (QItemSelectionModel* selection = view()->selectionModel()) {
        if (currentIndex() >= 0)
            selection->setCurrentIndex(
                model()->index(currentIndex(), modelColumn(), rootModelIndex()),
                QItemSelectionModel::ClearAndSelect);
        else
            selection->clear();
    }
    const QString tip =
        currentIndex() >= 0 ? itemData(currentIndex(), Qt::ToolTipRole).toString() : QString();
    setToolTip(currentIndex() < 0 ? QString() : tip.isEmpty() ? itemText(currentIndex()) : tip);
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

void TComboBox::addEntry(const QString& text, const QString& tip)
{
    const int before = currentIndex();
    addItem(text);
    if (!tip.isEmpty()) {
        setItemData(count() - 1, tip, Qt::ToolTipRole);
        setItemData(count() - 1, tip, Qt::AccessibleDescriptionRole);
    }
    if (before < 0)
        setCurrentIndex(-1);
    // The list is as wide as its longest entry, however narrow the box.
    const int wanted = view()->sizeHintForColumn(0) + view()->frameWidth() * 2 +
                       view()->verticalScrollBar()->sizeHint().width();
    view()->setMinimumWidth(qMax(width(), wanted));
    showChoice();
}

void TPanel::setBevels(Bevel outer, Bevel inner)
{
    outer_ = outer;
    inner_ = inner;
    update();
}

void TPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QRect r = rect();
    for (Bevel b : {outer_, inner_}) {
        if (b == Bevel::None)
            continue;
        qDrawShadePanel(&p, r, palette(), b == Bevel::Lowered, 1);
        r.adjust(1, 1, -1, -1);
    }
}
