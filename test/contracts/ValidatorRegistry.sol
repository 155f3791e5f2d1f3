// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

interface IValidatorRegistry {
    struct ValidatorView {
        address operator;
        bytes32 consensusKey; // Ed25519 public key
        uint32 power;
        uint256 stake;
        uint64 joinedAt;
        uint64 jailUntil;
        bool unbonding;
        uint64 unbondingEndsAt;
    }

    function getActiveValidators() external view returns (ValidatorView[] memory);
}

/// Test validator registry: its owner adds validators, changes their power and removes them;
/// the node reads the list after every block.
///
/// Storage is laid out for genesis files to fill (see genesis.mjs): slot 0 the owner, slot 1
/// the validator array (5 slots per element from keccak256(1)), slot 2 the position + 1 of
/// each consensus key.
contract ValidatorRegistry is IValidatorRegistry {
    address public owner;
    ValidatorView[] internal validators;
    mapping(bytes32 => uint256) internal positionOf;

    event ValidatorAdded(bytes32 indexed consensusKey, address operator, uint32 power);
    event PowerChanged(bytes32 indexed consensusKey, uint32 power);
    event ValidatorRemoved(bytes32 indexed consensusKey);

    error NotOwner();
    error UnknownValidator(bytes32 consensusKey);
    error DuplicateValidator(bytes32 consensusKey);

    constructor() {
        owner = msg.sender;
    }

    modifier onlyOwner() {
        if (msg.sender != owner) revert NotOwner();
        _;
    }

    function getActiveValidators() external view returns (ValidatorView[] memory) {
        return validators;
    }

    function validatorCount() external view returns (uint256) {
        return validators.length;
    }

    function addValidator(address operator, bytes32 consensusKey, uint32 power) external payable onlyOwner {
        if (positionOf[consensusKey] != 0) revert DuplicateValidator(consensusKey);
        validators.push(ValidatorView(operator, consensusKey, power, msg.value, uint64(block.timestamp), 0, false, 0));
        positionOf[consensusKey] = validators.length;
        emit ValidatorAdded(consensusKey, operator, power);
    }

    /// Power 0 keeps the entry listed; the node then drops it from the consensus set.
    function setPower(bytes32 consensusKey, uint32 power) external onlyOwner {
        validators[position(consensusKey)].power = power;
        emit PowerChanged(consensusKey, power);
    }

    function removeValidator(bytes32 consensusKey) external onlyOwner {
        uint256 i = position(consensusKey);
        uint256 last = validators.length - 1;
        if (i != last) {
            validators[i] = validators[last];
            positionOf[validators[i].consensusKey] = i + 1;
        }
        validators.pop();
        delete positionOf[consensusKey];
        emit ValidatorRemoved(consensusKey);
    }

    function transferOwnership(address newOwner) external onlyOwner {
        owner = newOwner;
    }

    function position(bytes32 consensusKey) internal view returns (uint256) {
        uint256 p = positionOf[consensusKey];
        if (p == 0) revert UnknownValidator(consensusKey);
        return p - 1;
    }
}
