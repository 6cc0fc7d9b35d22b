#pragma once
// Thin versions of the standard controls with the few properties the deck
// relies on: a Tag for the track number, captions, and an item index that
// reads -1 for no selection.

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

// The track number carried by a control, 0 when it carries none.
int Tag(const QObject* component);

class TButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(int Tag READ Tag WRITE setTag)
public:
    using QPushButton::QPushButton;
    int Tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }

private:
    int tag_ = 0;
};

class TLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLabel(QWidget* parent) : QLabel(parent) {}
    QString Caption() const { return text(); }
    void setCaption(const QString& caption)
    {
        setText(caption);
        setAccessibleName(caption);
    }
};

// A drop-down list with an edit field. Typing never adds an entry, and a
// typed text that names no entry reads as no selection.
class TComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TComboBox(QWidget* parent);
    int ItemIndex() const;
    void setItemIndex(int index);
    // Appends an entry; like the classic control, adding never selects.
    void addEntry(const QString& text);
};
