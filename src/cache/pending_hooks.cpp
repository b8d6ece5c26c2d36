// The storage index and the eraser queue are in src/storage/; the module
// chains the memory cache calls are in src/modules/.
