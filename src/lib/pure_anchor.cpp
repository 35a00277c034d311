// Keeps the interpreter-free library non-empty before its units exist.
namespace orvo { void pure_anchor() {} }
