// How a host sequence becomes a list of strings or of objects.
#include "lib/list_conversion.h"

#include <algorithm>

#include "lib/errors.h"
#include "lib/text.h"

namespace orvo {

// Iterates a Python sequence into a std::vector, handing each item as an owned reference to the
// caller's `take`, which checks, converts or keeps it. The public functions differ only in that
// step. The first failure throws, so a caller gets the whole list or a pending exception.
template <class Item, class Take>
static std::vector<Item> convert(PyObject* value, Take take) {
    if (PyUnicode_Check(value)) raise(PyExc_TypeError, "a str cannot be extracted as a list");
    if (!PySequence_Check(value)) raise_conversion(value, "Sequence");
    std::vector<Item> items;
    Py_ssize_t hint = PySequence_Size(value);
    if (hint < 0) {
        // A failing __len__ costs only the reservation. Left pending, its error would look like a
        // failed iteration after the loop.
        PyErr_Clear();
    } else {
        // Only a hint: a host's __len__ may claim anything.
        items.reserve(std::min(static_cast<size_t>(hint), size_t{1} << 12));
    }
    Ref iterator = require(PyObject_GetIter(value));
    while (PyObject* raw = PyIter_Next(iterator.get())) {
        Ref item = Ref::steal(raw);
        items.push_back(take(std::move(item)));
    }
    // PyIter_Next returns null both at the end and on error; the pending exception tells them
    // apart.
    if (PyErr_Occurred()) throw PyErrOccurred{};
    return items;
}

std::vector<std::string> to_string_list(PyObject* value) {
    return convert<std::string>(value, [](Ref item) { return std::string(utf8_of_str(item.get())); });
}

std::vector<std::string> to_lossy_string_list(PyObject* value) {
    return convert<std::string>(value, [](Ref item) {
        if (!PyUnicode_Check(item.get())) raise_conversion(item.get(), "PyString");
        return text_of(item.get());
    });
}

std::vector<Ref> to_object_list(PyObject* value) {
    return convert<Ref>(value, [](Ref item) { return item; });
}

}  // namespace orvo
