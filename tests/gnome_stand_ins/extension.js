// Stands in for resource:///org/gnome/shell/extensions/extension.js of GNOME Shell 45 and later when the
// agent's extension runs under gjs in the tests: the base class that an extension's default export
// extends, with the part of it that the agent's extension relies on. The Shell constructs the class with
// the extension's metadata and then calls enable() and disable(); a subclass that does not provide them
// fails here at once.
export class Extension {
    constructor(metadata) {
        if (this.constructor === Extension)
            throw new Error('Extension is a base class: an extension extends it');
        if (!metadata)
            throw new Error(`${this.constructor.name} did not pass its metadata on`);
        this.metadata = metadata;
    }

    get uuid() {
        return this.metadata.uuid;
    }

    get dir() {
        return this.metadata.dir;
    }

    get path() {
        return this.metadata.path;
    }

    enable() {
        throw new Error(`${this.constructor.name} has no enable()`);
    }

    disable() {
        throw new Error(`${this.constructor.name} has no disable()`);
    }
}
