// Gives the library a source of its own before any unit is added.
namespace kavu {
extern const char kSharedVersion[] = "0.1";
}  // namespace kavu
