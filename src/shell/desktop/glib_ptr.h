// Owners for GLib values (objects, errors, variants, strings, byte buffers), in the manner of
// sys::UniqueFd: whatever path a function leaves by, what it holds is released once.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace qvn::desktop {

template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T* p) const {
        if (p) Release(p);
    }
};

// An owned pointer released with `Release` (g_object_unref, g_free, ...).
template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

template <class T>
using GObjectPtr = Owned<T, g_object_unref>;
using GChars = Owned<gchar, g_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GVariantPtr = Owned<GVariant, g_variant_unref>;

// Takes a new reference to an object someone else owns.
template <class T>
GObjectPtr<T> ref_object(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// Owns a variant, sinking a floating reference: a floating variant handed to a call that only
// borrows it would otherwise never be freed.
inline GVariantPtr own_variant(GVariant* value) { return GVariantPtr(value ? g_variant_ref_sink(value) : nullptr); }

// The GError a call reports through its GError** argument; freed with its holder.
class GErrorSlot {
public:
    GErrorSlot() = default;
    ~GErrorSlot() { reset(); }
    GErrorSlot(const GErrorSlot&) = delete;
    GErrorSlot& operator=(const GErrorSlot&) = delete;

    // For the call's GError** argument; drops an earlier error first.
    GError** out() {
        reset();
        return &m_error;
    }
    explicit operator bool() const { return m_error != nullptr; }
    const char* message() const { return m_error && m_error->message ? m_error->message : ""; }

private:
    void reset() {
        if (m_error) g_error_free(m_error);
        m_error = nullptr;
    }
    GError* m_error = nullptr;
};

} // namespace qvn::desktop
