// The system's services through Qt.

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QMimeData>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <utility>

#include "quillora/ui/turn_trace.hpp"
#include "quillora/ui/window.hpp"
#include "system_services.hpp"

namespace quillora::ui {

namespace {

// Tasks run on the Qt event loop; those still waiting when the executor goes are dropped with it.
class QtExecutor : public Executor {
  public:
    Clock::time_point now() const override { return Clock::now(); }

    TaskHandle spawn_after(Clock::duration delay, std::function<void()> task) override {
        TaskHandle handle = TaskHandle::create();
        // Negative delays count as zero, and fractions round up so that a task doesn't run early:
        // 1.2 ms becomes 2 ms.
        const auto ms =
            std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Clock::duration::zero()));
        QTimer::singleShot(ms, Qt::PreciseTimer, &context_, [handle, task = std::move(task)] {
            // Asked when the timer fires, not when it is set, so the handle can still stop the
            // task until then. A false answer skips it.
            if (!handle.start()) return;
            const turn_trace::Scope traced("timer task");
            task();
        });
        return handle;
    }

    // The queued connection makes the task run in a later turn of the event loop, even when post
    // is called on the same thread, so the caller finishes first.
    void post(std::function<void()> task) override {
        QMetaObject::invokeMethod(
            &context_,
            [task = std::move(task)] {
                const turn_trace::Scope traced("posted task");
                task();
            },
            Qt::QueuedConnection);
    }

  private:
    // The receiver of the timers and posted calls. They run on the thread it lives in, and Qt
    // discards the waiting ones when it is destroyed.
    QObject context_;
};

class QtClipboard : public Clipboard {
  public:
    std::optional<std::string> read_text() const override {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        // Content without text, such as a plain image, gives none, which differs from an empty
        // text.
        if (!data || !data->hasText()) return std::nullopt;
        return data->text().toStdString();
    }

    void write_text(std::string_view text) override {
        QGuiApplication::clipboard()->setText(
            QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    }
};

// Uses Qt's file name encoding, and from_path uses its counterpart, so a path survives the way
// there and back.
std::filesystem::path to_path(const QString& file) {
    return std::filesystem::path(QFile::encodeName(file).toStdString());
}

QString from_path(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// Calls an answer at most once; a dialog that goes away unanswered answers with an error.
template <typename Answer>
class OnceAnswer {
  public:
    // The function sits behind a shared pointer, so copies held by different signal handlers share
    // it, and an answer through one disarms the others.
    explicit OnceAnswer(std::function<void(Answer)> answer)
        : answer_(std::make_shared<std::function<void(Answer)>>(std::move(answer))) {}
    void operator()(Answer value) const {
        if (!*answer_) return;
        // The shared function is emptied before it is called, so a second answer that arrives
        // while the first is still running finds nothing to call.
        auto answer = std::exchange(*answer_, {});
        answer(std::move(value));
    }

  private:
    std::shared_ptr<std::function<void(Answer)>> answer_;
};

// "OPML files (*.opml *.xml)", then "All files (*)".
QStringList name_filters(const std::vector<FileFilter>& filters) {
    QStringList names;
    for (const FileFilter& filter : filters) {
        QStringList patterns;
        for (const std::string& pattern : filter.patterns)
            patterns << QString::fromStdString(pattern);
        names << QStringLiteral("%1 (%2)").arg(QString::fromStdString(filter.label),
                                               patterns.join(QLatin1Char(' ')));
    }
    // Added after the given filters, so a file that matches none of them can still be picked.
    names << QStringLiteral("All files (*)");
    return names;
}

// A dialog over the active window, titled with the prompt, starting in `directory`, offering
// the kinds of file in `filters`. It takes the window's palette, and room for its columns.
QFileDialog* make_dialog(const std::string& prompt,
                         const std::optional<std::filesystem::path>& directory,
                         const std::vector<FileFilter>& filters) {
    // A dialog that has just closed can still be the active window until its deletion runs: the
    // new dialog must not be its child, or it goes with it.
    QWidget* parent = QApplication::activeWindow();
    // Climbs to the nearest visible ancestor. If there is none, the dialog gets no parent.
    while (parent && !parent->isVisible())
        parent = parent->parentWidget();
    // Without a directory the path is empty, and Qt starts in the current working directory.
    auto* dialog = new QFileDialog(parent, QString::fromStdString(prompt),
                                   directory ? from_path(*directory) : QString());
    if (parent) dialog->setPalette(parent->palette());
    if (!filters.empty()) dialog->setNameFilters(name_filters(filters));
    // Grows the dialog to at least 860 by 540; a larger size hint is kept in either dimension.
    dialog->resize(dialog->sizeHint().expandedTo(QSize(860, 540)));
    // The list of files shows the size, kind and date whole and gives the name the rest of its
    // width, rather than fixed columns that cut those texts beside an empty band.
    if (auto* files = dialog->findChild<QTreeView*>()) {
        QHeaderView* header = files->header();
        // Otherwise the last column would take spare width too, in competition with the name
        // column.
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        // Starts at 1 because column 0, the name, is the one that stretches.
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    return dialog;
}

// Opens the dialog and returns at once; the answer comes later from the event loop. `Answer` must
// accept three outcomes: the value from `read`, std::nullopt for a cancelled dialog, and an error
// for one destroyed before it finished.
template <typename Answer, typename Read>
void show_dialog(QFileDialog* dialog, std::string closed_text, std::function<void(Answer)> answer,
                 Read read) {
    // The dialog deletes itself on closing, so the callers keep no pointer to it and don't free
    // it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const OnceAnswer<Answer> once(std::move(answer));
    // `read` runs while the dialog still exists, since the selection has to be fetched from it.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, once, read](int result) {
        if (result != QDialog::Accepted) return once(std::nullopt);
        once(read(dialog->selectedFiles()));
    });
    // After a normal finish the answer is already used up and this does nothing. By the time of
    // this signal the object is no longer a file dialog, so the handler uses only its captured
    // copies.
    QObject::connect(dialog, &QObject::destroyed,
                     [once, closed_text] { once(base::Error(closed_text)); });
    // Unlike exec(), open() doesn't block or run an event loop of its own.
    dialog->open();
}

class QtFileDialogs : public FileDialogs {
  public:
    void prompt_for_open(OpenFileOptions options,
                         std::function<void(OpenFileAnswer)> answer) override {
        QFileDialog* dialog = make_dialog(options.prompt, options.directory, options.filters);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        // `directories` takes precedence over `multiple`: with both set, a single directory is
        // picked.
        dialog->setFileMode(options.directories ? QFileDialog::Directory
                            : options.multiple  ? QFileDialog::ExistingFiles
                                                : QFileDialog::ExistingFile);
        show_dialog<OpenFileAnswer>(dialog, std::move(options.closed_text), std::move(answer),
                                    [](const QStringList& files) {
                                        std::vector<std::filesystem::path> paths;
                                        for (const QString& file : files)
                                            paths.push_back(to_path(file));
                                        return OpenFileAnswer(std::move(paths));
                                    });
    }

    void prompt_for_save(SaveFileOptions options,
                         std::function<void(SaveFileAnswer)> answer) override {
        QFileDialog* dialog = make_dialog(options.prompt, options.directory, options.filters);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        // With no suggestion the dialog's name field is left as it is.
        if (!options.suggested_name.empty()) {
            dialog->selectFile(QString::fromStdString(options.suggested_name));
        }
        show_dialog<SaveFileAnswer>(dialog, std::move(options.closed_text), std::move(answer),
                                    [](const QStringList& files) {
                                        // An accepted dialog without a file counts as cancelled,
                                        // and front() isn't called on an empty list.
                                        if (files.isEmpty()) return SaveFileAnswer(std::nullopt);
                                        return SaveFileAnswer(to_path(files.front()));
                                    });
    }
};

class QtBrowser : public Browser {
  public:
    // Strict parsing reports a malformed address as an error where Qt's tolerant mode would try to
    // repair it. Success means that the desktop took the request, not that a page has loaded.
    base::Status open_url(std::string_view url) override {
        const QUrl address(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                           QUrl::StrictMode);
        if (!address.isValid()) return base::Error::format("invalid address {}", url);
        if (!QDesktopServices::openUrl(address)) {
            return base::Error::format("cannot open {} in the browser", url);
        }
        return {};
    }
};

}  // namespace

std::shared_ptr<Clipboard> detail::system_clipboard() {
    return std::make_shared<QtClipboard>();
}

std::shared_ptr<Platform> Platform::system() {
    // Has to come first: the clipboard, dialogs, timers and event loop used by the services depend
    // on the Qt application.
    ensure_application();
    return std::make_shared<Platform>(Services{
        std::make_shared<QtExecutor>(),
        detail::system_clipboard(),
        std::make_shared<QtFileDialogs>(),
        std::make_shared<QtBrowser>(),
        [] {
            // Quitting is queued, so the handler that asks for it returns before the event loop is
            // told to stop.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { QCoreApplication::quit(); },
                Qt::QueuedConnection);
        },
    });
}

}  // namespace quillora::ui
