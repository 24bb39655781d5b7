/*
 * Collects the user's feedback in a dialog and sends it to the web service. The form turns its
 * like/dislike choice, memo text and optional e-mail into a TFeedbackInput. SendFeedback checks
 * that input, builds form fields, posts them over https and falls back to http only when the https
 * attempt itself fails, then returns an outcome that the form reports. TChoicePanel is a clickable
 * captioned picture that assistive technology sees as a radio button; the form keeps the two
 * panels exclusive itself. TLimitedMemo keeps its text within a length in which every line break
 * counts as two characters, the size it has once sent with CR LF.
 */
#include "webservice/feedback.h"

#include "core/identity.h"
#include "core/translate.h"
#include "platform/shell.h"
#include "webservice/email.h"
#include "webservice/postform.h"
#include "webservice/webconfig.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QVBoxLayout>

namespace feedback {
namespace {

// Trimming uses this test at both ends, so white space and control characters such as a stray NUL
// or ESC both count as blank.
bool IsBlankOrControl(QChar c) {
    return c.isSpace() || c.category() == QChar::Other_Control;
}

// Every line break form a text may hold becomes a single LF.
QString LineBreaksToLf(const QString& text) {
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A CR directly followed by LF is consumed as one break, so "a\r\nb", "a\rb" and "a\nb"
        // all give "a\nb".
        if (c == QLatin1Char('\r')) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            result += QLatin1Char('\n');
        } else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            result += QLatin1Char('\n');
        } else {
            result += c;
        }
    }
    return result;
}

// The start of the stretch ending at end whose removal brings excess (counted as MemoLength
// counts) down to zero or below, never splitting a surrogate pair; lowers excess accordingly.
int OverflowStart(const QString& text, int end, int& excess) {
    // Walks back from end one item at a time, where an item is a single unit or a whole surrogate
    // pair. Example: text "ab\nc", end 4, excess 3: "c" costs 1 (excess 2, start 3), then "\n"
    // costs 2 (excess 0, start 2). Excess can end below zero when the last item cost 2, and stays
    // positive when start reaches 0 first; the caller handles that case.
    int start = end;
    while (excess > 0 && start > 0) {
        const bool pair = start >= 2 && text.at(start - 1).isLowSurrogate() &&
                          text.at(start - 2).isHighSurrogate();
        excess -= (text.at(start - 1) == QLatin1Char('\n') || pair) ? 2 : 1;
        start -= pair ? 2 : 1;
    }
    return start;
}

} // namespace

QString TrimBlanksAndControls(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    // A text that is blank throughout gives first == last and so an empty result.
    while (first < last && IsBlankOrControl(text.at(first)))
        ++first;
    while (last > first && IsBlankOrControl(text.at(last - 1)))
        --last;
    return text.mid(first, last - first);
}

QString MemoTextWithCrLf(const QString& memoText) {
    // Normalising first keeps an existing CR LF from becoming CR CR LF.
    QString text = LineBreaksToLf(memoText);
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return text;
}

int MemoLength(const QString& text) {
    const QString lf = LineBreaksToLf(text);
    // Example: "a\r\nb" becomes "a\nb", size 3 plus one break, giving 4, the same as its CR LF
    // length. A surrogate pair counts 2 through size(), matching the cost used by FitToMemoRoom
    // and OverflowStart.
    return static_cast<int>(lf.size() + lf.count(QLatin1Char('\n')));
}

// Returns the longest LF-normalised prefix whose cost fits room, and stops at the first item that
// does not fit. Example: "ab\ncd" with room 4: a (1), b (2), "\n" (4), then c would make 5, giving
// "ab\n". A room of zero or less gives an empty result.
QString FitToMemoRoom(const QString& text, int room) {
    const QString lf = LineBreaksToLf(text);
    qsizetype end = 0;
    int used = 0;
    while (end < lf.size()) {
        const QChar c = lf.at(end);
        const bool pair =
            c.isHighSurrogate() && end + 1 < lf.size() && lf.at(end + 1).isLowSurrogate();
        const int cost = (c == QLatin1Char('\n') || pair) ? 2 : 1;
        if (used + cost > room)
            break;
        used += cost;
        end += pair ? 2 : 1;
    }
    return lf.left(end);
}

QString ChoiceLabel(const QString& english, const QString& displayed) {
    // Example: english "X" shown as "Y" gives "X (Y)", so the service always receives the
    // untranslated label.
    if (displayed == english)
        return english;
    return english + QLatin1String(" (") + displayed + QLatin1Char(')');
}

QString BuildFeedbackText(const TFeedbackInput& input) {
    QString text;
    // The choice line ends with a bare CR, while memo breaks become CR LF. Trimming is done after
    // conversion, so leading and trailing blank lines of the memo disappear. With no choice and a
    // blank memo the text is empty; with a choice it is at least the label and CR.
    if (input.choice == TFeedbackChoice::fcLike)
        text = ChoiceLabel(QLatin1String(LikeLabel), input.likeCaption) + QLatin1Char('\r');
    else if (input.choice == TFeedbackChoice::fcDislike)
        text = ChoiceLabel(QLatin1String(DislikeLabel), input.dislikeCaption) + QLatin1Char('\r');
    text += TrimBlanksAndControls(MemoTextWithCrLf(input.memoText));
    return text;
}

QStringList BuildFeedbackFields(const QString& feedbackText, const QString& email) {
    // Each field is a "name=value" string handed to PostForm. The e-mail line is left out, not
    // sent empty, when no address was given.
    QStringList fields{QStringLiteral("cmd=feedback"), QStringLiteral("appname=") + CaptionText,
                       QStringLiteral("version=") + VersionText,
                       QStringLiteral("feedback=") + feedbackText};
    if (!email.isEmpty())
        fields << QStringLiteral("email=") + email;
    return fields;
}

bool IsDeliveredAnswer(const QString& body) {
    // Example: "OK\r\n" or " OK" counts as delivered, while "ok" or "OK." does not.
    return TrimBlanksAndControls(body) == QLatin1String("OK");
}

// Returns false, never raises, for every way the delivery can fail.
bool DeliverFeedback(const QStringList& fields) {
    const char* path = webconfig::FeedbackScriptPath;
    QString body;
    try {
        body =
            PostForm(webconfig::ScriptUrl(QStringLiteral("https://"), path), fields, PostTimeoutMs);
    } catch (const EPostFormUntrusted&) {
        // Someone answers in the service's name: the feedback must not go to them in clear.
        return false;
    } catch (...) {
        // An answer over https is final, whatever it says; only a failed attempt falls back.
        try {
            body = PostForm(webconfig::ScriptUrl(QStringLiteral("http://"), path), fields,
                            PostTimeoutMs);
        } catch (...) {
            return false;
        }
    }
    return IsDeliveredAnswer(body);
}

// The empty check comes before the e-mail check, so a blank form only beeps even when the address
// is invalid. Any exception, including one from building the text, is reported as not delivered.
TSendOutcome SendFeedback(const TFeedbackInput& input) {
    try {
        const QString text = BuildFeedbackText(input);
        if (text.isEmpty())
            return TSendOutcome::soNothingToSend;
        const QString email = TrimBlanksAndControls(input.email);
        if (!email.isEmpty() && !IsValidEmail(email))
            return TSendOutcome::soInvalidEmail;
        return DeliverFeedback(BuildFeedbackFields(text, email)) ? TSendOutcome::soDelivered
                                                                 : TSendOutcome::soNotDelivered;
    } catch (...) {
        return TSendOutcome::soNotDelivered;
    }
}

// --- TChoicePanel ---------------------------------------------------------------------------

namespace {

// To assistive technology a choice panel is what it does: one of two exclusive checkable items
// (a radio button), named by its caption, checked while it is chosen, chosen by its action. Its
// picture is part of it, not an item of its own.
class TChoicePanelAccessible : public QAccessibleWidget {
public:
    // The role given here is what makes screen readers treat the panel as one of a pair of
    // choices.
    explicit TChoicePanelAccessible(TChoicePanel* panel)
        : QAccessibleWidget(panel, QAccessible::RadioButton) {}

    QString text(QAccessible::Text t) const override {
        // The caption is used only when no accessible name was set explicitly.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return Panel()->Caption();
        return QAccessibleWidget::text(t);
    }
    // Checked is taken from Chosen on every query, so it cannot drift from the panel's state.
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = Panel()->Chosen();
        return s;
    }
    // Reporting no children hides the picture label from assistive technology.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        // The toggle action is listed first, and only while the panel is enabled.
        if (widget()->isEnabled())
            names.prepend(toggleAction());
        return names;
    }
    void doAction(const QString& name) override {
        // Toggle and press both act as a click. On a disabled panel they do nothing and are not
        // passed on to the base class.
        if (name == toggleAction() || name == pressAction()) {
            if (widget()->isEnabled())
                Panel()->Click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    TChoicePanel* Panel() const { return static_cast<TChoicePanel*>(widget()); }
};

QAccessibleInterface* ChoicePanelAccessible(const QString& className, QObject* object) {
    // Qt offers every installed factory each class name. Returning null for other classes leaves
    // them to the other factories and to Qt's defaults.
    if (className == QLatin1String(TChoicePanel::staticMetaObject.className()))
        if (auto* panel = qobject_cast<TChoicePanel*>(object))
            return new TChoicePanelAccessible(panel);
    return nullptr;
}

} // namespace

TChoicePanel::TChoicePanel(const QString& name, const QString& pictureName,
                           const QString& picturePath, QWidget* parent)
    : QFrame(parent), FPicture(new QLabel(this)) {
    // The static local installs the factory once per process, when the first panel is built, and
    // never again.
    static const bool accessible = (QAccessible::installFactory(ChoicePanelAccessible), true);
    Q_UNUSED(accessible);
    setObjectName(name);
    setFrameShape(QFrame::Panel);
    setLineWidth(1);
    setAutoFillBackground(true);
    setCursor(Qt::PointingHandCursor);
    QFont big = font();
    big.setPixelSize(16);
    setFont(big);

    // The picture takes no mouse input, so a click on it lands on the panel.
    FPicture->setObjectName(pictureName);
    FPicture->setFixedSize(32, 32);
    FPicture->setScaledContents(true);
    FPicture->setPixmap(QPixmap(picturePath));
    FPicture->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->addWidget(FPicture, 0, Qt::AlignLeft | Qt::AlignVCenter);
    layout->addStretch(1);

    // Applies the unchosen colours and raised frame from the start.
    SetChosen(false);
}

void TChoicePanel::SetCaption(const QString& caption) {
    // update() repaints on every call, but NameChanged is sent only when the caption really
    // differs.
    const bool changed = caption != FCaption;
    FCaption = caption;
    update();
    if (changed) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void TChoicePanel::SetChosen(bool chosen) {
    const bool changed = chosen != FChosen;
    FChosen = chosen;
    if (changed) {
        // The event names the checked flag as the state that changed, whichever way it moved.
        QAccessible::State checked;
        checked.checked = true;
        QAccessibleStateChangeEvent event(this, checked);
        QAccessible::updateAccessibility(&event);
    }
    // QApplication::palette(this) gives the system palette for this widget's class, not the
    // colours set below, so repeated calls always start from the system colours.
    const QPalette system = QApplication::palette(this);
    const QColor background = system.color(chosen ? QPalette::Highlight : QPalette::Button);
    const QColor text = system.color(chosen ? QPalette::HighlightedText : QPalette::WindowText);
    // Only a real change is set: setting the palette raises a palette change, which comes back
    // here.
    if (palette().color(QPalette::Window) != background ||
        palette().color(QPalette::WindowText) != text) {
        QPalette own = palette();
        own.setColor(QPalette::Window, background);
        own.setColor(QPalette::WindowText, text);
        setPalette(own);
    }
    // The sunken frame marks the chosen panel in the way a pressed button looks.
    setFrameShadow(chosen ? QFrame::Sunken : QFrame::Raised);
    update();
}

void TChoicePanel::changeEvent(QEvent* event) {
    // The panel's colours are set explicitly, so a new system palette has to be taken up here.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        SetChosen(FChosen);
    QFrame::changeEvent(event);
}

void TChoicePanel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    // The caption is painted rather than held in a child label, centred in the contents rect on a
    // single line, in the WindowText colour that SetChosen set.
    painter.drawText(contentsRect(), Qt::AlignCenter | Qt::TextSingleLine, FCaption);
}

void TChoicePanel::mousePressEvent(QMouseEvent* event) {
    // A press with any other button clears FPressed, so a later left release alone does not count
    // as a click.
    FPressed = event->button() == Qt::LeftButton;
    event->accept();
}

void TChoicePanel::mouseReleaseEvent(QMouseEvent* event) {
    // A click is a press and a release of the left button on the panel, as with a button.
    const bool click = FPressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    FPressed = false;
    event->accept();
    if (click)
        emit Clicked();
}

// --- TLimitedMemo ---------------------------------------------------------------------------

TLimitedMemo::TLimitedMemo(int maxLength, QWidget* parent)
    : QPlainTextEdit(parent), FMaxLength(maxLength) {
    // This catches the ways text can grow that the key and paste checks do not see, such as undo
    // or text set from code.
    connect(this, &QPlainTextEdit::textChanged, this, &TLimitedMemo::EnforceLimit);
}

int TLimitedMemo::Room() const {
    // The selection will be replaced, so its length counts as free room. Example: maximum 100,
    // text 90, selection 5 gives room 15. selectedText() gives paragraph breaks as U+2029, which
    // LineBreaksToLf turns into LF, so breaks in a selection also count 2.
    const int selected = MemoLength(textCursor().selectedText());
    return FMaxLength - (MemoLength(toPlainText()) - selected);
}

void TLimitedMemo::keyPressEvent(QKeyEvent* event) {
    QString typed;
    // Return and Enter insert a line break, which costs 2.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        typed = QStringLiteral("\n");
    } else if (!event->text().isEmpty()) {
        const QChar first = event->text().at(0);
        // Other control keys such as Backspace produce control text and are not counted, so
        // deleting stays possible when the memo is full; Tab is counted.
        if (first == QLatin1Char('\t') || first.category() != QChar::Other_Control)
            typed = event->text();
    }
    if (!typed.isEmpty() && MemoLength(typed) > Room()) {
        // Accepting the refused key stops it reaching the dialog, where Enter would otherwise
        // press the default Send button.
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void TLimitedMemo::insertFromMimeData(const QMimeData* source) {
    if (!source || !source->hasText()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    // Only the part that fits is inserted, as plain text, so formatting from the source is
    // dropped. When nothing fits, nothing is inserted.
    const QString fitting = FitToMemoRoom(source->text(), Room());
    if (!fitting.isEmpty()) {
        insertPlainText(fitting);
        ensureCursorVisible();
    }
}

void TLimitedMemo::EnforceLimit() {
    // In a plain-text document every position, block separators included, is one character
    // of toPlainText(), so positions and string indexes agree.
    QString text = toPlainText();
    int excess = MemoLength(text) - FMaxLength;
    if (excess <= 0)
        return;
    QTextCursor cut = textCursor();
    // Joining the previous edit block makes one undo revert both the edit that overflowed and this
    // cut.
    cut.joinPreviousEditBlock();
    // First what stands just before the cursor, where new text goes; if the cursor is too near
    // the start for that, the rest comes off the end.
    int end = cut.position();
    // Example: maximum 4, text "abcdef", cursor 1, excess 2. Pass one removes "a" and leaves
    // excess 1, then pass two removes "f" from the end, giving "bcde".
    for (int pass = 0; pass < 2 && excess > 0; ++pass) {
        const int start = OverflowStart(text, end, excess);
        cut.setPosition(start);
        cut.setPosition(end, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
        text.remove(start, end - start);
        end = static_cast<int>(text.size());
    }
    cut.endEditBlock();
}

} // namespace feedback

// --- TFeedbackForm --------------------------------------------------------------------------

namespace {

// Qt resource prefix under which the form's pictures are compiled in.
constexpr char PictureRoot[] = ":/velmora/feedback/";

QString Picture(const char* name) {
    return QLatin1String(PictureRoot) + QLatin1String(name);
}

QFont SizedFont(const QFont& base, int pixelSize, bool bold = false) {
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// A strip of fixed height whose child keeps 3 pixels of space on each side.
QHBoxLayout* StripLayout(QWidget* strip, int height) {
    strip->setFixedHeight(height);
    auto* layout = new QHBoxLayout(strip);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(6);
    return layout;
}

} // namespace

TFeedbackForm::TFeedbackForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("FeedbackForm"));
    setAttribute(Qt::WA_DeleteOnClose);
    setSizeGripEnabled(false);
    // The SansSerif hint picks a similar font where Tahoma is not installed.
    QFont base(QStringLiteral("Tahoma"));
    base.setStyleHint(QFont::SansSerif);
    base.setPixelSize(11);
    setFont(base);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    Panel3 = new QWidget(this);
    Panel3->setObjectName(QStringLiteral("Panel3"));
    // The three fixed strips take 46 + 30 + 40 = 116 of the form's 326 pixels, which leaves 210
    // for the labels and the memo.
    QHBoxLayout* top = StripLayout(Panel3, 46);
    Panel4 = new feedback::TChoicePanel(QStringLiteral("Panel4"), QStringLiteral("Image1"),
                                        Picture("smile.png"), Panel3);
    Panel4->setFixedWidth(257);
    Panel5 = new feedback::TChoicePanel(QStringLiteral("Panel5"), QStringLiteral("Image2"),
                                        Picture("sad.png"), Panel3);
    Panel5->setFixedWidth(256);
    top->addWidget(Panel4);
    top->addStretch(1);
    top->addWidget(Panel5);
    root->addWidget(Panel3);

    auto* middle = new QVBoxLayout;
    middle->setContentsMargins(3, 3, 3, 3);
    middle->setSpacing(6);
    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(SizedFont(base, 16));
    Label2 = new QLabel(this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(SizedFont(base, 13, true));
    // The memo enforces its maximum length itself, counting line breaks as CR LF.
    Memo1 = new feedback::TLimitedMemo(feedback::MemoMaxLength, this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setFont(SizedFont(base, 13));
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab leaves the memo, as in the other fields; Enter stays a line break in it.
    Memo1->setTabChangesFocus(true);
    middle->addWidget(Label1);
    middle->addWidget(Label2);
    middle->addWidget(Memo1, 1);
    root->addLayout(middle, 1);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    QHBoxLayout* emailRow = StripLayout(Panel1, 30);
    Label3 = new QLabel(Panel1);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->setFont(SizedFont(base, 13));
    Label3->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Edit1 = new QLineEdit(Panel1);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setFont(SizedFont(base, 13));
    // The line edit's own limit counts characters as typed, before trimming.
    Edit1->setMaxLength(feedback::EmailMaxLength);
    Edit1->setFixedHeight(24);
    emailRow->addWidget(Label3);
    emailRow->addWidget(Edit1, 1);
    root->addWidget(Panel1);

    Panel2 = new QWidget(this);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    QHBoxLayout* buttonRow = StripLayout(Panel2, 40);
    BitBtn1 = new QPushButton(Panel2);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setFont(SizedFont(base, 13, true));
    BitBtn1->setFixedSize(180, 34);
    // Being the default button, Send is pressed by Enter in the e-mail field; in the memo Enter is
    // taken as a line break first.
    BitBtn1->setAutoDefault(true);
    BitBtn1->setDefault(true);
    // The envelope sits 3 pixels from the button's left edge while the caption stays centred,
    // which QPushButton's own icon placement cannot do.
    auto* envelope = new QLabel(BitBtn1);
    envelope->setObjectName(QStringLiteral("BitBtn1Glyph"));
    envelope->setPixmap(QPixmap(Picture("envelope.png")));
    // (34 - 16) / 2 = 9 centres the 16-pixel glyph vertically in the 34-pixel button.
    envelope->setGeometry(3, (34 - 16) / 2, 16, 16);
    envelope->setAttribute(Qt::WA_TransparentForMouseEvents);
    buttonRow->addStretch(1);
    buttonRow->addWidget(BitBtn1);
    root->addWidget(Panel2);

    // The labels name the two fields for assistive technology.
    Label2->setBuddy(Memo1);
    Label3->setBuddy(Edit1);
    setTabOrder(Memo1, Edit1);
    setTabOrder(Edit1, BitBtn1);
    Memo1->setFocus();

    connect(Panel4, &feedback::TChoicePanel::Clicked, this, &TFeedbackForm::Image1Click);
    connect(Panel5, &feedback::TChoicePanel::Clicked, this, &TFeedbackForm::Image2Click);
    connect(BitBtn1, &QPushButton::clicked, this, &TFeedbackForm::BitBtn1Click);

    // The form is centred on the available area of the parent's screen, not over the parent.
    // Without a screen it keeps its default position.
    setFixedSize(525, 326);
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen)
        move(screen->availableGeometry().center() - rect().center());

    // The texts are set only after every widget exists, because FormCreate uses all of them.
    FormCreate();
}

void TFeedbackForm::FormCreate() {
    // Each text goes through Translate, while BuildFeedbackText still sends the untranslated
    // labels.
    setWindowTitle(ProductName + QLatin1Char(' ') + Translate(QStringLiteral("feedback")));
    Label1->setText(Translate(QStringLiteral("We would really appreciate your feedback.")));
    Label2->setText(Translate(QStringLiteral("What did you like or dislike?")));
    Label3->setText(Translate(QStringLiteral("Include my e-mail:")));
    BitBtn1->setText(Translate(QStringLiteral("Send")));
    Panel4->SetCaption(Translate(QLatin1String(feedback::LikeLabel)));
    Panel5->SetCaption(Translate(QLatin1String(feedback::DislikeLabel)));
}

void TFeedbackForm::Image1Click() {
    // Clicking the chosen panel again keeps it chosen, so once a choice is made there is no way
    // back to none.
    if (!Panel4->Chosen())
        Panel4->SetChosen(true);
    if (Panel5->Chosen())
        Panel5->SetChosen(false);
}

void TFeedbackForm::Image2Click() {
    if (!Panel5->Chosen())
        Panel5->SetChosen(true);
    if (Panel4->Chosen())
        Panel4->SetChosen(false);
}

feedback::TFeedbackInput TFeedbackForm::CollectInput() const {
    feedback::TFeedbackInput input;
    // With neither panel chosen, choice keeps the value TFeedbackInput starts with. Both captions
    // are passed on so that the chosen one can be sent with its English label.
    if (Panel4->Chosen())
        input.choice = feedback::TFeedbackChoice::fcLike;
    else if (Panel5->Chosen())
        input.choice = feedback::TFeedbackChoice::fcDislike;
    input.likeCaption = Panel4->Caption();
    input.dislikeCaption = Panel5->Caption();
    input.memoText = Memo1->toPlainText();
    input.email = Edit1->text();
    return input;
}

void TFeedbackForm::BitBtn1Click() {
    // The two CRs put a blank line between the two sentences of a message.
    const QString cr2 = QStringLiteral("\r\r");
    // SendFeedback runs directly in this click handler, so it returns only after posting has
    // ended, which can take up to two attempts of PostTimeoutMs each.
    switch (feedback::SendFeedback(CollectInput())) {
    case feedback::TSendOutcome::soNothingToSend:
        platform::MessageBeep();
        break;
    case feedback::TSendOutcome::soInvalidEmail:
        platform::ShowMessage(this, platform::TMsgIcon::Error, Translate(QStringLiteral("Failure")),
                              Translate(QStringLiteral("Invalid e-mail address!")));
        break;
    case feedback::TSendOutcome::soDelivered:
        platform::ShowMessage(this, platform::TMsgIcon::Information,
                              Translate(QStringLiteral("Success")),
                              Translate(QStringLiteral("Your feedback is received.")) + cr2 +
                                  Translate(QStringLiteral("Thank you!")));
        // Only a delivery closes the form, which then deletes itself. After a failure the typed
        // text stays there for another try.
        close();
        break;
    case feedback::TSendOutcome::soNotDelivered:
        platform::ShowMessage(this, platform::TMsgIcon::Error, Translate(QStringLiteral("Failure")),
                              Translate(QStringLiteral(
                                  "Something went wrong. Your feedback could not be delivered.")) +
                                  cr2 + Translate(QStringLiteral("Please try again later.")));
        break;
    }
}

void ShowFeedbackForm(QWidget* parent) {
    // Owned by parent while open, and by itself (WA_DeleteOnClose) once it closes.
    QPointer<TFeedbackForm> form = new TFeedbackForm(parent);
    // Modal over the window that opened it, not over the whole program: the service's important
    // message, a window of its own, stays usable meanwhile.
    form->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // exec() returns only when the form has closed.
    form->exec();
}
