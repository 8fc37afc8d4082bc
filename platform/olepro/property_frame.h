// The property frame: a modal dialog with one tab per property page, and the page interface pages implement.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/dshow/dshow.h"
#include "platform/window/window_handle.h"

class QWidget;

// What a page tells its frame. The frame owns the site; a page holds it from SetPageSite until
// SetPageSite(nullptr).
class IPropertyPageSite : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00070002);
    // The page's dirty state (or something else the frame shows) may have changed.
    virtual HRESULT OnStatusChange(DWORD flags) = 0;
};
inline constexpr const IID& IID_IPropertyPageSite = IPropertyPageSite::kIid;
inline constexpr DWORD PROPPAGESTATUS_DIRTY = 0x1;

// A property page of ours. The frame calls SetPageSite and SetObjects, then CreatePage to build its
// tab, then IsPageDirty/Apply as the user presses Apply or OK. Before the frame goes it calls
// Deactivate (the page destroys its widget), SetObjects(0, nullptr) and SetPageSite(nullptr).
// Everything runs on the UI thread.
class IPropertyPage : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00070001);
    virtual HRESULT SetPageSite(IPropertyPageSite* site) = 0;
    // E_NOINTERFACE when the objects do not offer what the page edits (the frame then leaves it out).
    virtual HRESULT SetObjects(ULONG count, IUnknown** objects) = 0;
    // The tab's title (plain text, UTF-8).
    virtual HRESULT GetTitle(std::string* title) = 0;
    // Builds the page's widget as a child of `parent`; the parent owns it.
    virtual HRESULT CreatePage(QWidget* parent, QWidget** page) = 0;
    virtual HRESULT IsPageDirty() = 0;  // S_OK when changed since the last Apply, else S_FALSE
    // Writes the changes. On failure the page shows what the device really kept, and says so.
    virtual HRESULT Apply() = 0;
    virtual HRESULT Deactivate() = 0;
};
inline constexpr const IID& IID_IPropertyPage = IPropertyPage::kIid;

// Shows the pages modally over `owner` (a window handle, WindowHandle; 0 or an unknown handle: modal
// to the whole application) for the objects, and returns S_OK when the user closes the frame. x and y are not
// used: the frame centres over its owner. The caption (UTF-8, nullptr for none) is shown as plain
// text. A page class that cannot be created, or that does not take the objects, is left out. OK
// applies every changed page and closes (it stays open on a page whose Apply failed); Apply applies
// and stays; Cancel closes without applying.
// E_INVALIDARG for no objects, E_POINTER for a missing object or page list, CO_E_NOTINITIALIZED
// outside a COM apartment, E_UNEXPECTED without a QApplication or off its thread.
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG objectCount, IUnknown** objects,
                               ULONG pageCount, const CLSID* pageIds, LCID locale, DWORD reserved, void* reserved2);
