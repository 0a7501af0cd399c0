/*
 * Implements a list of GUIDs that several threads may use and the local name of an advertisement.
 * Every list method holds the list's own mutex from start to finish, so each call sees a whole
 * list. An index outside the list answers BOUNDS and changes nothing.
 */
#include "tools/winrt_phone/advertisement.hpp"

#include "tools/winrt_phone/strings.hpp"

namespace lofthaven::winrt_phone {

HRESULT GuidVector::GetAt(UINT32 index, GUID* value) {
  std::lock_guard lock{mutex_};
  if (index >= items_.size()) {
    return BOUNDS;
  }
  *value = items_[index];
  return S_OK;
}

HRESULT GuidVector::get_Size(UINT32* value) {
  std::lock_guard lock{mutex_};
  *value = static_cast<UINT32>(items_.size());
  return S_OK;
}

// A miss is still S_OK and leaves *index as it was, so a caller must read *found before the index.
HRESULT GuidVector::IndexOf(GUID element, UINT32* index, boolean* found) {
  std::lock_guard lock{mutex_};
  for (UINT32 i = 0; i < items_.size(); ++i) {
    if (items_[i] == element) {
      *index = i;
      *found = TRUE;
      return S_OK;
    }
  }
  *found = FALSE;
  return S_OK;
}

HRESULT GuidVector::SetAt(UINT32 index, GUID value) {
  std::lock_guard lock{mutex_};
  if (index >= items_.size()) {
    return BOUNDS;
  }
  items_[index] = value;
  return S_OK;
}

HRESULT GuidVector::InsertAt(UINT32 index, GUID value) {
  std::lock_guard lock{mutex_};
  // One past the last item is allowed here: with two items, index 2 appends and index 3 is BOUNDS.
  if (index > items_.size()) {
    return BOUNDS;
  }
  items_.insert(items_.begin() + index, value);
  return S_OK;
}

HRESULT GuidVector::RemoveAt(UINT32 index) {
  std::lock_guard lock{mutex_};
  if (index >= items_.size()) {
    return BOUNDS;
  }
  items_.erase(items_.begin() + index);
  return S_OK;
}

HRESULT GuidVector::Append(GUID value) {
  std::lock_guard lock{mutex_};
  items_.push_back(value);
  return S_OK;
}

HRESULT GuidVector::RemoveAtEnd() {
  std::lock_guard lock{mutex_};
  if (items_.empty()) {
    return BOUNDS;
  }
  items_.pop_back();
  return S_OK;
}

HRESULT GuidVector::Clear() {
  std::lock_guard lock{mutex_};
  items_.clear();
  return S_OK;
}

// Copies what fits: with three items, start 1 and size 5 give two items and a count of 2. A start
// past the end is S_OK with a count of 0, not BOUNDS.
HRESULT GuidVector::GetMany(UINT32 start, UINT32 size, GUID* items, UINT32* count) {
  std::lock_guard lock{mutex_};
  *count = 0;
  for (UINT32 i = start; i < items_.size() && *count < size; ++i) {
    items[(*count)++] = items_[i];
  }
  return S_OK;
}

HRESULT GuidVector::ReplaceAll(UINT32 count, GUID* items) {
  std::lock_guard lock{mutex_};
  items_.assign(items, items + count);
  return S_OK;
}

HRESULT Advertisement::get_LocalName(HSTRING* value) {
  *value = make_string(name_);
  return S_OK;
}

HRESULT Advertisement::put_LocalName(HSTRING value) {
  name_ = text_of(value);
  return S_OK;
}

}  // namespace lofthaven::winrt_phone
