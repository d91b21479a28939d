-- Prints its varargs (runAsync drops results, so this is how it shows what arrived).
print(...)
