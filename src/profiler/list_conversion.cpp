// How a host sequence becomes a list of strings or of objects.
#include "profiler/list_conversion.h"

#include "lib/errors.h"
#include "lib/text.h"

namespace orvo {

// Shared loop behind both list builders: `take` is handed ownership of each item and returns what
// is stored. A str is refused first, since it is itself a sequence and would split into
// characters.
template <class Item, class Take>
static std::vector<Item> convert(PyObject* value, Take take) {
    if (PyUnicode_Check(value)) raise(PyExc_TypeError, "a str cannot be extracted as a list");
    if (!PySequence_Check(value)) raise_conversion(value, "Sequence");
    std::vector<Item> items;
    Py_ssize_t hint = PySequence_Size(value);
    // The size only guides the reservation, so a failing `__len__` is forgotten and iteration
    // decides the contents.
    if (hint < 0) {
        PyErr_Clear();
    } else {
        items.reserve(static_cast<size_t>(hint));
    }
    Ref iterator = require(PyObject_GetIter(value));
    while (PyObject* raw = PyIter_Next(iterator.get())) {
        Ref item = Ref::steal(raw);
        items.push_back(take(std::move(item)));
    }
    // PyIter_Next returns null both at the end and on an error; the pending exception tells them
    // apart.
    if (PyErr_Occurred()) throw PyErrOccurred{};
    return items;
}

std::vector<std::string> to_string_list(PyObject* value) {
    return convert<std::string>(value, [](Ref item) { return std::string(utf8_of_str(item.get())); });
}

std::vector<Ref> to_object_list(PyObject* value) {
    return convert<Ref>(value, [](Ref item) { return item; });
}

}  // namespace orvo
