// The stream-format property page: pixel format, frame size and frame rate of a capture output.
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSize>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dshow/dshow.h"
#include "platform/olepro/pages.h"
#include "platform/olepro/property_frame.h"
#include "platform/olepro/property_page_base.h"

namespace {

// Lets the user pick a format from the ones a device lists through IAMStreamConfig, and writes the
// pick back. Load reads the capabilities and the current format into entries_ and sets baseline_,
// the choice counted as unchanged. Show then fills the three lists from the top down, because the
// sizes depend on the selected format and the rates on both. A user's change refills the lists
// below it and ends in UserChanged, which tells the site if the page's dirty state flipped. Apply
// sends the chosen entry to the device, then runs Load and Show again so that the page follows
// what the device reports.
constexpr double kTicksPerSecond = 1e7;  // REFERENCE_TIME is in 100 ns units
// Rates offered inside a caps entry that allows a range of frame intervals.
constexpr double kCommonRates[] = {240, 120, 60, 50, 30, 25, 24, 20, 15, 10, 7.5, 5, 1};
// More capabilities than any device lists; guards against a nonsense count.
constexpr int kMaxCapabilities = 4096;

struct MediaTypeDeleter {
    // DeleteMediaType frees both the format block and the structure itself, which suits the types
    // that GetStreamCaps and GetFormat allocate. A type held on the stack needs FreeMediaType
    // instead, as in SetFormat.
    void operator()(AM_MEDIA_TYPE* type) const { DeleteMediaType(type); }
};
using MediaTypePtr = std::unique_ptr<AM_MEDIA_TYPE, MediaTypeDeleter>;

// A format as the user picks it.
struct Choice {
    GUID subtype = GUID_NULL;
    LONG width = 0;
    LONG height = 0;
    REFERENCE_TIME interval = 0;  // 0: the device names no rate
    // Intervals compare exactly: 333333 and 333334 are different choices although both read as 30
    // frames per second. FillRates takes care to keep the exact interval for this reason.
    friend bool operator==(const Choice&, const Choice&) = default;
};

// One capability of the device: a media type with a size and the frame intervals it allows.
struct CapsEntry {
    GUID subtype = GUID_NULL;
    LONG width = 0;
    LONG height = 0;
    // AddEntry keeps minInterval <= maxInterval; without a usable range both equal typeInterval.
    REFERENCE_TIME minInterval = 0;
    REFERENCE_TIME maxInterval = 0;
    // The interval written in the media type's own header, 0 when it names none.
    REFERENCE_TIME typeInterval = 0;
    MediaTypePtr type;

    // The type's own interval is accepted even outside the range. This also lets interval 0 match
    // an entry that names no rate.
    bool Allows(REFERENCE_TIME interval) const {
        return interval == typeInterval || (interval >= minInterval && interval <= maxInterval);
    }
};

// The size and rate a video media type describes; nothing for a type without a video header.
std::optional<Choice> DescribeType(const AM_MEDIA_TYPE& type) {
    // The length check must come before the copy below, which reads a whole VIDEOINFOHEADER from
    // the block.
    if (type.formattype != FORMAT_VideoInfo || !type.pbFormat || type.cbFormat < sizeof(VIDEOINFOHEADER))
        return std::nullopt;
    VIDEOINFOHEADER header;
    std::memcpy(&header, type.pbFormat, sizeof header);
    Choice choice;
    choice.subtype = type.subtype;
    choice.width = header.bmiHeader.biWidth;
    // A negative height marks a top-down image, so only the magnitude is the size. INT32_MIN has
    // no positive counterpart; it becomes 0, which AddEntry treats as a missing size.
    choice.height = header.bmiHeader.biHeight == INT32_MIN ? 0 : std::abs(header.bmiHeader.biHeight);
    choice.interval = std::max<REFERENCE_TIME>(header.AvgTimePerFrame, 0);
    return choice;
}

QString PixelFormatName(const GUID& subtype) {
    const std::string name = VideoSubtypeName(subtype);
    return name.empty() ? QString::fromUtf8("Неизвестный формат") : QString::fromStdString(name);
}

QString SizeText(LONG width, LONG height) {
    return QString::fromUtf8("%1 × %2").arg(width).arg(height);
}

// Works in rounded hundredths with a decimal comma. 333667 gives 2997, shown as 29,97; 1333333
// gives 750, and the trailing zero is dropped to show 7,5. A fraction of 5 hundredths keeps its
// leading zero as 05.
QString RateText(REFERENCE_TIME interval) {
    if (interval <= 0) return QString::fromUtf8("не указана");
    const long long hundredths = std::llround(kTicksPerSecond * 100.0 / static_cast<double>(interval));
    QString text = QString::number(hundredths / 100);
    if (long long fraction = hundredths % 100; fraction != 0) {
        text += QLatin1Char(',');
        text += fraction % 10 == 0 ? QString::number(fraction / 10) : QString::asprintf("%02lld", fraction);
    }
    return text + QString::fromUtf8(" кадр/с");
}

// Rounds to the nearest tick: 30 gives 333333 and 60 gives 166667. The rate must be above zero.
REFERENCE_TIME IntervalOf(double fps) {
    return static_cast<REFERENCE_TIME>(std::llround(kTicksPerSecond / fps));
}

class StreamFormatPage final : public olepro_internal::PropertyPageBase {
public:
    // The widget goes before the members do, since its signal handlers use them through the
    // captured pointer. If the parent has already destroyed it, the QPointer is null and the
    // delete does nothing.
    ~StreamFormatPage() override { delete widget_.data(); }

    // Only the first object is used. The old interface and entries are dropped first, so a count
    // of 0 serves as the release call, and a failed query leaves config_ empty, which makes
    // CreatePage refuse.
    HRESULT SetObjects(ULONG count, IUnknown** objects) override {
        config_.reset();
        entries_.clear();
        if (count == 0) return S_OK;
        if (!objects || !objects[0]) return E_POINTER;
        return objects[0]->QueryInterface(IID_IAMStreamConfig, config_.put_void());
    }

    HRESULT GetTitle(std::string* title) override {
        if (!title) return E_POINTER;
        *title = "Формат видео";
        return S_OK;
    }

    // Needs a successful SetObjects first. Load must precede Show because it settles baseline_,
    // the choice the lists open on.
    HRESULT CreatePage(QWidget* parent, QWidget** page) override {
        if (!page) return E_POINTER;
        *page = nullptr;
        if (!config_) return E_UNEXPECTED;
        if (widget_) return E_UNEXPECTED;  // one widget per activation
        BuildWidget(parent);
        Load();
        Show(baseline_);
        *page = widget_;
        return S_OK;
    }

    HRESULT Apply() override {
        if (!widget_ || !config_) return E_UNEXPECTED;
        // Taken by value before anything is reloaded, because Load empties entries_ and Show
        // rebuilds the rows that Current reads.
        std::optional<Choice> chosen = Current();
        if (!chosen || !Dirty()) return S_OK;

        HRESULT hr = VFW_E_INVALIDMEDIATYPE;
        // The entry pointer leads into entries_, so it must be used up before Load below. With no
        // matching entry the error set above stands.
        if (const CapsEntry* entry = EntryFor(*chosen)) hr = SetFormat(*entry, chosen->interval);
        // Whatever happened, show what the device now reports.
        Load();
        // When the device cannot report its format, Load leaves the old baseline_ in place. The
        // accepted choice then has to become the baseline, or the page would stay dirty after a
        // successful Apply.
        if (SUCCEEDED(hr) && !applied_) baseline_ = chosen;
        // Show clears the status line, so the messages below can only be set after it.
        Show(baseline_);
        if (FAILED(hr))
            status_->setText(QString::fromUtf8("Устройство не приняло этот формат; показан действующий."));
        else if (baseline_ != chosen)
            status_->setText(QString::fromUtf8("Устройство выбрало ближайший поддерживаемый формат."));
        NotifyIfDirtyChanged();
        return FAILED(hr) ? hr : S_OK;
    }

    // Deleting the widget empties widget_, so a later CreatePage can build a new one; config_ is
    // kept for that. Clearing baseline_ makes the next Load start from the device rather than from
    // an old choice.
    HRESULT Deactivate() override {
        delete widget_.data();
        entries_.clear();
        applied_.reset();
        baseline_.reset();
        return S_OK;
    }

private:
    void BuildWidget(QWidget* parent) {
        widget_ = new QWidget(parent);
        widget_->setObjectName(QStringLiteral("streamFormatPage"));
        auto* layout = new QVBoxLayout(widget_);
        auto* form = new QFormLayout;
        layout->addLayout(form);
        auto makeCombo = [this](const char* name) {
            auto* combo = new QComboBox(widget_);
            combo->setObjectName(QString::fromUtf8(name));
            // The width follows the fixed length below instead of the longest row, so refilling a
            // list does not resize it.
            combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            combo->setMinimumContentsLength(16);
            return combo;
        };
        format_ = makeCombo("pixelFormat");
        size_ = makeCombo("frameSize");
        rate_ = makeCombo("frameRate");
        // Each list is labelled by its label (the relation that names a list box to a screen reader on Linux, where
        // Qt gives the list its current item as its name) and named by it where names are read instead.
        auto addRow = [&](const char* text, QComboBox* combo) {
            auto* label = new QLabel(QString::fromUtf8(text), widget_);
            label->setTextFormat(Qt::PlainText);
            label->setBuddy(combo);
            QString name = label->text();
            // The colon is removed from the local copy only; the visible label keeps it.
            combo->setAccessibleName(name.remove(QLatin1Char(':')));
            form->addRow(label, combo);
        };
        addRow("Формат пикселей:", format_);
        addRow("Размер кадра:", size_);
        addRow("Частота кадров:", rate_);
        status_ = new QLabel(widget_);
        status_->setObjectName(QStringLiteral("status"));
        status_->setTextFormat(Qt::PlainText);
        status_->setWordWrap(true);
        layout->addWidget(status_);
        layout->addStretch(1);

        // A format narrows the sizes, a size narrows the rates; each keeps the nearest choice below it.
        // The lists are refilled with their signals blocked, so only a change from outside lands here.
        QObject::connect(format_, &QComboBox::currentIndexChanged, widget_, [this] {
            // last_ still holds the choice from before this change, because UserChanged replaces
            // it only at the end. Sizes are filled before rates, as FillRates reads the newly
            // selected size.
            const std::optional<Choice> before = last_;
            FillSizes(before);
            FillRates(before);
            UserChanged();
        });
        QObject::connect(size_, &QComboBox::currentIndexChanged, widget_, [this] {
            FillRates(last_);
            UserChanged();
        });
        QObject::connect(rate_, &QComboBox::currentIndexChanged, widget_, [this] { UserChanged(); });
    }

    // Reads the capabilities and the current format afresh.
    void Load() {
        entries_.clear();
        applied_.reset();
        int count = 0, capsSize = 0;
        if (SUCCEEDED(config_->GetNumberOfCapabilities(&count, &capsSize))) {
            count = std::clamp(count, 0, kMaxCapabilities);
            // The buffer holds at least one VIDEO_STREAM_CONFIG_CAPS even if the device reports a
            // smaller or negative size, which keeps the copy out of it within bounds.
            std::vector<BYTE> caps(
                std::max<size_t>(static_cast<size_t>(std::max(capsSize, 0)), sizeof(VIDEO_STREAM_CONFIG_CAPS)));
            for (int i = 0; i < count; ++i) {
                // Zeroed for each capability so that nothing carries over from the previous one;
                // AddEntry reads zero intervals as no range.
                std::fill(caps.begin(), caps.end(), BYTE{0});
                AM_MEDIA_TYPE* raw = nullptr;
                if (FAILED(config_->GetStreamCaps(i, &raw, caps.data()))) continue;
                MediaTypePtr type(raw);
                if (!type || type->majortype != MEDIATYPE_Video) continue;
                VIDEO_STREAM_CONFIG_CAPS scc;
                std::memcpy(&scc, caps.data(), sizeof scc);
                AddEntry(std::move(type), &scc);
            }
        }
        AM_MEDIA_TYPE* raw = nullptr;
        if (SUCCEEDED(config_->GetFormat(&raw))) {
            MediaTypePtr current(raw);
            if (current) applied_ = DescribeType(*current);
            // A current format no capability lists is still shown as it is.
            if (applied_ && !EntryFor(*applied_)) AddEntry(std::move(current), nullptr);
        }
        // The reported format wins. Failing that, an earlier baseline_ is kept, and only without
        // one does the first capability stand in.
        if (applied_) {
            baseline_ = applied_;
        } else if (!baseline_ && !entries_.empty()) {
            const CapsEntry& first = entries_.front();
            baseline_ = Choice{first.subtype, first.width, first.height, first.typeInterval};
        }
    }

    // Takes ownership of the type, which must not be null. An entry whose size is found neither in
    // the header nor in the caps is dropped. A null caps means a single interval, not a range.
    void AddEntry(MediaTypePtr type, const VIDEO_STREAM_CONFIG_CAPS* caps) {
        CapsEntry entry;
        std::optional<Choice> described = DescribeType(*type);
        entry.subtype = type->subtype;
        entry.width = described ? described->width : 0;
        entry.height = described ? described->height : 0;
        if ((entry.width <= 0 || entry.height <= 0) && caps) {
            entry.width = caps->width;
            entry.height = std::abs(caps->height);
        }
        if (entry.width <= 0 || entry.height <= 0) return;
        entry.typeInterval = described ? described->interval : 0;
        if (caps && caps->MinFrameInterval > 0 && caps->MaxFrameInterval > 0) {
            // Sorted here so that Allows works even when the device gives the two bounds in
            // reverse.
            entry.minInterval = std::min(caps->MinFrameInterval, caps->MaxFrameInterval);
            entry.maxInterval = std::max(caps->MinFrameInterval, caps->MaxFrameInterval);
        } else {
            entry.minInterval = entry.maxInterval = entry.typeInterval;
        }
        entry.type = std::move(type);
        entries_.push_back(std::move(entry));
    }

    // An entry whose own interval matches beats one that merely allows it: for 333333, a later
    // entry typed 333333 wins over an earlier one typed 166666 with a range up to 2000000. The
    // pointer is valid only until entries_ changes.
    const CapsEntry* EntryFor(const Choice& choice) const {
        const CapsEntry* found = nullptr;
        for (const CapsEntry& entry : entries_) {
            if (entry.subtype != choice.subtype || entry.width != choice.width || entry.height != choice.height ||
                !entry.Allows(choice.interval))
                continue;
            if (entry.typeInterval == choice.interval) return &entry;
            if (!found) found = &entry;
        }
        return found;
    }

    // Changes a copy, so the stored entry keeps its original interval for later use. Interval 0,
    // or a type without a video header, goes to the device as listed.
    HRESULT SetFormat(const CapsEntry& entry, REFERENCE_TIME interval) {
        AM_MEDIA_TYPE type;
        if (HRESULT hr = CopyMediaType(&type, entry.type.get()); FAILED(hr)) return hr;
        if (interval > 0 && type.formattype == FORMAT_VideoInfo && type.pbFormat &&
            type.cbFormat >= sizeof(VIDEOINFOHEADER)) {
            VIDEOINFOHEADER header;
            std::memcpy(&header, type.pbFormat, sizeof header);
            header.AvgTimePerFrame = interval;
            std::memcpy(type.pbFormat, &header, sizeof header);
        }
        HRESULT hr = config_->SetFormat(&type);
        FreeMediaType(type);
        return hr;
    }

    std::vector<GUID> Formats() const {
        std::vector<GUID> formats;
        for (const CapsEntry& entry : entries_)
            if (std::find(formats.begin(), formats.end(), entry.subtype) == formats.end())
                formats.push_back(entry.subtype);
        return formats;
    }

    // Fills all three lists for `choice` (or the first of each when there is none).
    void Show(const std::optional<Choice>& choice) {
        QSignalBlocker blockFormat(format_);
        format_->clear();
        // Each row stores its index into formats_, so the vector and the rows have to be replaced
        // together.
        formats_ = Formats();
        for (size_t i = 0; i < formats_.size(); ++i)
            format_->addItem(PixelFormatName(formats_[i]), static_cast<int>(i));
        // A subtype that is not listed falls back to the first row.
        int at = 0;
        if (choice)
            for (int i = 0; i < format_->count(); ++i)
                if (formats_[i] == choice->subtype) at = i;
        format_->setCurrentIndex(format_->count() ? at : -1);
        FillSizes(choice);
        FillRates(choice);
        status_->clear();
        if (entries_.empty()) status_->setText(QString::fromUtf8("Устройство не сообщает поддерживаемых форматов."));
        // Records what the lists really selected, which can differ from the choice asked for.
        last_ = Current();
        const bool any = !entries_.empty();
        format_->setEnabled(any);
        size_->setEnabled(any);
        rate_->setEnabled(any);
    }

    // Sizes of the selected format, smallest first; keeps `wanted`'s size or the nearest in area.
    void FillSizes(const std::optional<Choice>& wanted) {
        QSignalBlocker blockSize(size_);
        size_->clear();
        // With no format the size list stays empty, FillRates then leaves the rates empty too, and
        // Current returns nothing.
        if (format_->currentIndex() < 0) return;
        const GUID subtype = formats_[format_->currentData().toInt()];
        std::vector<QSize> sizes;
        for (const CapsEntry& entry : entries_) {
            QSize size(entry.width, entry.height);
            if (entry.subtype == subtype && std::find(sizes.begin(), sizes.end(), size) == sizes.end())
                sizes.push_back(size);
        }
        std::sort(sizes.begin(), sizes.end(), [](const QSize& a, const QSize& b) {
            const long long areaA = 1LL * a.width() * a.height(), areaB = 1LL * b.width() * b.height();
            return areaA != areaB ? areaA < areaB : a.width() < b.width();
        });
        int best = 0;
        long long bestDistance = -1;
        for (const QSize& size : sizes) {
            size_->addItem(SizeText(size.width(), size.height()), size);
            if (!wanted) continue;
            // The extra 1 lets the exact size beat another of equal area: for 640 × 480 it scores
            // 0 and 480 × 640 scores 1. If 1280 × 720 is wanted and only 640 × 480 and 1920 × 1080
            // exist, the distances are 614401 and 1152001, so the smaller is kept.
            const long long distance =
                std::llabs(1LL * size.width() * size.height() - 1LL * wanted->width * wanted->height) +
                (size == QSize(wanted->width, wanted->height) ? 0 : 1);
            if (bestDistance < 0 || distance < bestDistance) {
                bestDistance = distance;
                best = size_->count() - 1;
            }
        }
        size_->setCurrentIndex(size_->count() ? best : -1);
    }

    // Rates of the selected format and size, highest first; keeps `wanted`'s rate or the nearest.
    void FillRates(const std::optional<Choice>& wanted) {
        QSignalBlocker blockRate(rate_);
        rate_->clear();
        if (format_->currentIndex() < 0 || size_->currentIndex() < 0) return;
        const GUID subtype = formats_[format_->currentData().toInt()];
        const QSize size = size_->currentData().toSize();
        std::vector<REFERENCE_TIME> intervals;
        for (const CapsEntry& entry : entries_) {
            if (entry.subtype != subtype || QSize(entry.width, entry.height) != size) continue;
            for (REFERENCE_TIME interval : {entry.typeInterval, entry.minInterval, entry.maxInterval})
                if (interval > 0) intervals.push_back(interval);
            // For a range of 166666 to 2000000 this adds the common rates from 60 down to 5; 120
            // needs 83333 and falls outside.
            if (entry.minInterval < entry.maxInterval)
                for (double fps : kCommonRates)
                    if (REFERENCE_TIME interval = IntervalOf(fps); entry.Allows(interval))
                        intervals.push_back(interval);
        }
        // A row with interval 0 keeps the rate list from being empty, so Current can still return
        // a choice for a device that names no rate.
        if (intervals.empty()) intervals.push_back(0);
        std::sort(intervals.begin(), intervals.end());
        // One row per shown rate; where two intervals read the same, the one asked for wins.
        std::map<QString, REFERENCE_TIME> byText;
        std::vector<QString> order;
        for (REFERENCE_TIME interval : intervals) {
            const QString text = RateText(interval);
            // The intervals are in ascending order, so the shortest one with a given text comes
            // first. 166666 and 166667 both read as 60: the row carries 166666 unless 166667 was
            // wanted. Losing the wanted interval here would make an untouched page look dirty.
            auto [it, inserted] = byText.emplace(text, interval);
            if (inserted)
                order.push_back(text);
            else if (wanted && interval == wanted->interval)
                it->second = interval;
        }
        int best = 0;
        double bestDistance = -1;
        for (const QString& text : order) {
            const REFERENCE_TIME interval = byText[text];
            rate_->addItem(text, static_cast<qlonglong>(interval));
            if (!wanted) continue;
            // Distance is in frames per second: for a wanted 30, a row of 25 scores about 5 and
            // beats 60. An exact match scores -0.5, below any real distance yet distinct from the
            // -1 that means no row seen. If either side names no rate, the row ranks last.
            const double distance = interval == wanted->interval ? -0.5
                                    : interval > 0 && wanted->interval > 0
                                        ? std::abs(kTicksPerSecond / interval - kTicksPerSecond / wanted->interval)
                                        : 1e12;
            if (bestDistance == -1 || distance < bestDistance) {
                bestDistance = distance;
                best = rate_->count() - 1;
            }
        }
        rate_->setCurrentIndex(rate_->count() ? best : -1);
    }

    std::optional<Choice> Current() const {
        // widget_ is tested first because the list pointers keep their old values after the widget
        // is deleted.
        if (!widget_ || format_->currentIndex() < 0 || size_->currentIndex() < 0 || rate_->currentIndex() < 0)
            return std::nullopt;
        const QSize size = size_->currentData().toSize();
        return Choice{formats_[format_->currentData().toInt()], size.width(), size.height(),
                      static_cast<REFERENCE_TIME>(rate_->currentData().toLongLong())};
    }

    bool Dirty() const override {
        std::optional<Choice> current = Current();
        // No complete choice counts as clean, while a choice without any baseline_ counts as
        // changed.
        return current && current != baseline_;
    }

    // Runs once the dependent lists are refilled, so last_ and the dirty state describe the final
    // selection. It also removes the message left by an earlier Apply.
    void UserChanged() {
        last_ = Current();
        status_->clear();
        NotifyIfDirtyChanged();
    }

    ComPtr<IAMStreamConfig> config_;
    std::vector<CapsEntry> entries_;
    std::vector<GUID> formats_;       // the format list's rows
    std::optional<Choice> applied_;   // what GetFormat last reported
    std::optional<Choice> baseline_;  // what the lists are compared with to tell a change
    std::optional<Choice> last_;      // the lists' choice before the change being handled
    // These four are children of widget_ and may be used only while widget_ is not null.
    QComboBox* format_ = nullptr;
    QComboBox* size_ = nullptr;
    QComboBox* rate_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace

namespace olepro_internal {
// The page class is local to this source file, so other code obtains it here. A new page has no
// device until SetObjects succeeds.
HRESULT CreateStreamFormatPage(REFIID iid, void** object) {
    return QueryNew(MakeCom<StreamFormatPage>(), iid, object);
}
}  // namespace olepro_internal
