#pragma once
// Thin versions of the standard controls with the few properties the deck
// relies on: a Tag for the track number, captions, and an item index that
// reads -1 for no selection.

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

// The track number carried by a control, 0 when it carries none.
int Tag(const QObject* component);

// The font the windows were designed with, at a height in pixels;
// fontconfig falls back to the system's sans-serif.
QFont designFont(int pixelHeight, bool bold = false);

// A push button that, when it has the focus, takes Enter itself, as push
// buttons do on the platform the window was designed for: Enter presses
// the window's default button only where the focused control leaves it.
class TButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(int Tag READ Tag WRITE setTag)
public:
    using QPushButton::QPushButton;
    int Tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    int tag_ = 0;
};

// A text on one line: each control character (a newline or a tab in a
// file name) as its visible mark, and what is not a character at all (a
// byte of a file name that is not UTF-8) as the replacement character.
QString oneLine(const QString& text);

// Shows its caption as plain text on one line: a file name is never markup.
class TLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }
    QString Caption() const { return text(); }
    void setCaption(const QString& caption)
    {
        const QString shown = oneLine(caption);
        setText(shown);
        setAccessibleName(shown);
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
    // `tip` is the entry's tooltip and its description to a screen reader,
    // and the box's tooltip while it is chosen.
    void addEntry(const QString& text, const QString& tip = {});

private:
    // The start of the entry ("n: ...") stays in sight, and the tooltip has
    // all of it.
    void showChoice();
};

// A panel with the classic two bevels: an outer and an inner one, each
// raised or lowered.
class TPanel : public QFrame {
    Q_OBJECT
public:
    enum class Bevel { None, Lowered, Raised };
    explicit TPanel(QWidget* parent) : QFrame(parent) {}
    void setBevels(Bevel outer, Bevel inner);
    Bevel bevelOuter() const { return outer_; }
    Bevel bevelInner() const { return inner_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Bevel outer_ = Bevel::Raised;
    Bevel inner_ = Bevel::None;
};
