// Does nothing: the function has an empty body and no result.
void orvanta_embedding_placeholder() {}
