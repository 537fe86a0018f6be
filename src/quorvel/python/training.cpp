#include "quorvel/python/registry.hpp"

namespace quorvel::python {

void register_training(pybind11::module_& m) {
    def_raw(m, "fit_model", &training::fit_model_raw,
            "fit_model(data, K=None, variance=0.85, confidence=0.99)\n\n"
            "Fits a PCA monitoring model to history (rows samples, columns variables) and\n"
            "returns the model record the engine reads, with its control limits.\n");
    def_raw(m, "score", &training::score_raw,
            "score(model, data, test_type)\n\n"
            "The statistic 'T2', 'SPE' or 'FAI' of every row of data under the model, with\n"
            "the model's own K retained components; one value per row.\n");
    def_raw(m, "model_document", &training::build_document_raw,
            "model_document(model, points, locked=())\n\n"
            "The stored document of a PCA model: its points in variable order, the locked\n"
            "ones (names or positions) flagged.\n");
}

}  // namespace quorvel::python
