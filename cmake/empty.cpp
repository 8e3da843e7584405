// Keeps the combined engine library non-empty while folders are still being filled.
