/*
 * Runs the Quality dialog. The constructor copies the entry's address and headers and fetches the
 * playlist on a thread of its own, which builds the choices there and posts them to the main
 * thread. Loaded turns them into radio buttons and enables OK, and accept writes the checked
 * variant into the list. Results reach the dialog only through a weak handle to FSelf, which the
 * destructor clears after cancelling and joining the thread.
 */
#include "download/qualityform.h"

#include "core/translate.h"
#include "download/dialogbuttons.h"
#include "download/downloadlist.h"
#include "platform/mainthread.h"
#include "platform/shell.h"
#include "relay/fetch.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

TQualityForm::TQualityForm(TDownloadList& list, int index, const QString& userAgent,
                           QWidget* parent)
    : QDialog(parent), FList(&list), FIndex(index),
      FCancel(std::make_shared<std::atomic<bool>>(false)),
      FSelf(std::make_shared<TQualityForm*>(this)) {
    setObjectName(QStringLiteral("FormQuality"));
    // Closing deletes the dialog, so the cancel and join in the destructor run on close; the
    // pointer OpenQualityDialog returned is stale from then on.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Translate(QStringLiteral("Quality")));
    setMinimumWidth(360);

    auto* layout = new QVBoxLayout(this);
    Label1 = new QLabel(Translate(QStringLiteral("Reading the playlist...")), this);
    Label1->setWordWrap(true);
    layout->addWidget(Label1);
    GroupBox1 = new QGroupBox(Translate(QStringLiteral("Variant to save")), this);
    new QVBoxLayout(GroupBox1);
    layout->addWidget(GroupBox1, 1);
    FGroup = new QButtonGroup(this);
    FGroup->setExclusive(true);
    Buttons = OkCancelButtons(*this);
    // Nothing to choose from until the playlist is read.
    Buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
    layout->addWidget(Buttons);
    // Rows removed while the dialog is open shift the entry's index, so Loaded and accept still
    // address the entry the dialog was opened for.
    connect(&list, &TDownloadList::removed, this, [this](int first, int count) {
        FIndex = TDownloadList::IndexAfterRemoval(FIndex, first, count);
    });

    const QString caption = list.Caption(index);
    relay::TFetchOptions options;
    // Headers and caption are read here on the main thread; the fetching thread gets only copies
    // and never touches the list.
    for (const auto& [name, value] : list.Headers(index))
        options.headers.emplace_back(name.toStdString(), value.toStdString());
    options.userAgent = userAgent.toStdString();
    options.timeoutMs = FetchTimeoutMs;
    options.cancel = FCancel.get();
    // A local playlist is named by its path, in the file system's encoding.
    const std::string address =
        caption.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                caption.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)
            ? caption.toStdString()
            : QFile::encodeName(caption).toStdString();
    const std::weak_ptr<TQualityForm*> self = FSelf;
    // The thread keeps the stop flag alive for as long as it runs.
    FFetcher = std::thread([address, options, self, cancel = FCancel] {
        const relay::TFetchResult result = relay::FetchText(address, options);
        // The choices are built on the fetching thread from plain text and copied into the posted
        // call.
        const TQualityChoices choices =
            result.ok ? TQualityChoices::FromPlaylist(result.text, result.finalAddress)
                      : TQualityChoices::Unread(QString::fromStdString(result.error));
        platform::PostToMainThread([self, choices] {
            if (const std::shared_ptr<TQualityForm*> form = self.lock())
                (*form)->Loaded(choices);
        });
    });
}

TQualityForm::~TQualityForm() {
    FCancel->store(true);
    if (FFetcher.joinable())
        FFetcher.join();
    // A result already posted finds no dialog.
    FSelf.reset();
}

void TQualityForm::Loaded(const TQualityChoices& choices) {
    FChoices = choices;
    Label1->setText(Translate(choices.Note()));
    // An entry gone meanwhile checks "Best", and so does a stored variant that the choices lack,
    // since IndexOf falls back to 0.
    const int current =
        FList && FIndex >= 0 && FIndex < FList->Count() ? FList->Variant(FIndex) : -1;
    const int checked = choices.IndexOf(current);
    for (qsizetype i = 0; i < choices.Choices().size(); ++i) {
        const TQualityChoices::TChoice& choice = choices.Choices()[i];
        // Only "Best" is translated, because the variant labels are resolutions and rates. Each
        // button's id is its position in Choices(), which accept reads back.
        auto* button = new QRadioButton(
            i == 0 ? Translate(TQualityChoices::BestLabel) : choice.label, GroupBox1);
        FGroup->addButton(button, int(i));
        GroupBox1->layout()->addWidget(button);
        FButtons << button;
        if (i == checked)
            button->setChecked(true);
    }
    Buttons->button(QDialogButtonBox::Ok)->setEnabled(true);
    // checked is always a valid position, because Choices() holds at least "Best".
    if (!FButtons.isEmpty())
        FButtons[checked]->setFocus();
    adjustSize();
    emit loaded();
}

void TQualityForm::accept() {
    if (!FChoices)
        return;
    if (!EntryStillListed(*this, FList, FIndex))
        return;
    const int chosen = FGroup->checkedId();
    // No checked button reads as "Best", whose variant -1 is what SetVariant then stores.
    const qsizetype position = chosen < 0 ? 0 : chosen;
    FList->SetVariant(FIndex, FChoices->Choices()[position].variant);
    QDialog::accept();
}

TQualityForm* OpenQualityDialog(QWidget* parent, TDownloadList& list, int index,
                                const QString& userAgent) {
    // The index is checked before the dialog is built, so no fetch starts for an index that names
    // no entry.
    if (index < 0 || index >= list.Count())
        return nullptr;
    auto* dialog = new TQualityForm(list, index, userAgent, parent);
    dialog->open();
    return dialog;
}
