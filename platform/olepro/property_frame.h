// The property frame: a modal dialog with one tab per property page, and the page interface pages implement.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/dshow/dshow.h"

class QWidget;

// A property page of ours. The frame calls SetObjects, then CreatePage to build its tab, then
// IsDirty/Apply as the user presses Apply or OK; Deactivate before the frame goes.
class IPropertyPage : public IUnknown {
public:
    static constexpr IID kIid = VemoraGuid(0x00070001);
    virtual HRESULT SetObjects(ULONG count, IUnknown** objects) = 0;
    // The tab's title (plain text).
    virtual HRESULT GetTitle(std::string* title) = 0;
    // Builds the page's widget as a child of `parent`; the parent owns it.
    virtual HRESULT CreatePage(QWidget* parent, QWidget** page) = 0;
    virtual HRESULT IsPageDirty() = 0;  // S_OK when changed since the last Apply, else S_FALSE
    virtual HRESULT Apply() = 0;
    virtual HRESULT Deactivate() = 0;
};
inline constexpr const IID& IID_IPropertyPage = IPropertyPage::kIid;

// Shows the pages modally over `owner` (a native window id) for the objects, and returns when the
// user closes the frame. The caption is shown as plain text.
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG objectCount, IUnknown** objects,
                               ULONG pageCount, const CLSID* pageIds, LCID locale, DWORD reserved, void* reserved2);
