namespace orvanta { void appPlaceholder() {} }
