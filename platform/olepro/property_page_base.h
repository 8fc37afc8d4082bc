// The plumbing the property pages share: the frame's site, telling it when the dirty state changes, the page's widget.
#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/com/com.h"
#include "platform/olepro/property_frame.h"

namespace olepro_internal {

// A page of ours. The page says what Dirty() means; the base answers IsPageDirty from it and tells the site each
// time the answer changes. The page deletes widget_ itself (in its destructor and Deactivate), in the order its
// members need.
class PropertyPageBase : public ComObject<IPropertyPage> {
public:
    HRESULT SetPageSite(IPropertyPageSite* site) final {
        site_ = ComPtr<IPropertyPageSite>(site);
        return S_OK;
    }

    HRESULT IsPageDirty() final { return Dirty() ? S_OK : S_FALSE; }

protected:
    virtual bool Dirty() const = 0;

    void NotifyIfDirtyChanged() {
        const bool dirty = Dirty();
        if (dirty == lastDirty_) return;
        lastDirty_ = dirty;
        if (site_) site_->OnStatusChange(PROPPAGESTATUS_DIRTY);
    }

    // The widget belongs to the frame's tab; the page destroys it on Deactivate.
    QPointer<QWidget> widget_;

private:
    ComPtr<IPropertyPageSite> site_;
    bool lastDirty_ = false;
};

}  // namespace olepro_internal
